/*
 * Checks the name builders on literal inputs, comparing whole results so that order, numbering and
 * extensions are pinned together.
 */
#include "svr_src/history_names.h"

#include <gtest/gtest.h>

#include <algorithm>

TEST(HistoryNames, VersionNamesCarryUtcTimeSizeAndExtensionAndSortOldestFirst) {
  // 2026-12-15 10:04:05 UTC.
  const double t = 1797329045.0;
  // The offsets 0.2, 0.7 and 0.9 floor to one second and so form a run of three, while t + 1
  // starts the count again.
  std::vector<VersionStamp> versions = {
      {t - 86400 * 400, 0}, {t + 0.2, 1234}, {t + 0.7, 99}, {t + 0.9, 5}, {t + 1, 1234567}};
  std::vector<std::wstring> names = VersionEntryNames(L"report.final.txt", versions);
  std::vector<std::wstring> expected = {
      L"2025-11-10 10.04.05 (0 bytes).txt",     L"2026-12-15 10.04.05 (1,234 bytes).txt",
      L"2026-12-15 10.04.05#2 (99 bytes).txt",  L"2026-12-15 10.04.05#3 (5 bytes).txt",
      L"2026-12-15 10.04.06 (1,234,567 bytes).txt"};
  EXPECT_EQ(names, expected);
  // Sorting a copy must change nothing; this relies on '#' ordering after the space that follows
  // an unnumbered time.
  std::vector<std::wstring> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, names);
}

TEST(HistoryNames, ExtensionsAndSizes) {
  struct Case {
    const wchar_t* name;
    const wchar_t* extension;
  };
  const Case cases[] = {{L"a.txt", L".txt"}, {L"archive.tar.gz", L".gz"}, {L"README", L""},
                        {L".bashrc", L""},   {L"trailing.", L""},         {L"x.y.", L""}};
  for (const Case& c : cases) EXPECT_EQ(FileExtension(c.name), c.extension) << c.name;
  EXPECT_EQ(SizeText(0), L"0 bytes");
  EXPECT_EQ(SizeText(1), L"1 byte");
  EXPECT_EQ(SizeText(999), L"999 bytes");
  EXPECT_EQ(SizeText(1000), L"1,000 bytes");
  EXPECT_EQ(SizeText(1099511627776), L"1,099,511,627,776 bytes");
}

TEST(HistoryNames, UniqueNamesKeepTheFirstHolderAndNumberTheRest) {
  // The third name tries "a #2.txt", which clashes caselessly with the generated "A #2.TXT", and
  // moves on to #3. The last name meets the same clash and gets a second suffix.
  std::vector<std::wstring> names = {L"a.txt", L"A.TXT", L"a.txt", L"dir.v2", L"dir.v2", L"a #2.txt"};
  std::vector<bool> dirs = {false, false, false, true, true, false};
  std::vector<std::wstring> expected = {L"a.txt", L"A #2.TXT", L"a #3.txt", L"dir.v2", L"dir.v2 #2", L"a #2 #2.txt"};
  EXPECT_EQ(UniqueEntryNames(names, dirs), expected);
}
