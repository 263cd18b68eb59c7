#include "svr_src/history_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "platform/textcodec.h"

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

// Long names stay names the mount can hold once numbered: 255 bytes at most,
// cut by whole characters before the number, and still each its own.
TEST(HistoryNames, NumberedBinNamesFitTheNameLimit) {
  BinNameBook book;
  const std::wstring ascii = std::wstring(249, L'a') + L".txt";          // 253 bytes
  const std::wstring accented = std::wstring(125, L'\u00e9') + L".md";  // 253 bytes
  std::vector<BinEntryKey> keys;
  std::vector<std::wstring> names;
  for (int i = 0; i < 12; ++i) {
    keys.push_back({false, 100 + i, 200 + i});
    names.push_back(i % 2 == 0 ? ascii : accented);
  }
  std::vector<std::wstring> shown = BinEntryNames(&book, keys, names);
  std::set<std::wstring> distinct(shown.begin(), shown.end());
  EXPECT_EQ(distinct.size(), shown.size());
  for (const std::wstring& name : shown) EXPECT_LE(WideToUtf8String(name.c_str()).size(), 255u) << name.size();
  EXPECT_EQ(shown[2].substr(shown[2].size() - 7), L" #2.txt");
  EXPECT_EQ(shown[11].substr(shown[11].size() - 6), L" #6.md");
}

// Twelve versions in one second still sort oldest first; a server clock set
// back into a second already used still gives every version a name of its own.
TEST(HistoryNames, VersionNamesAreUniqueAndInOrderForManyInOneSecondOrAClockSetBack) {
  const double t = 1797329045.0;
  std::vector<VersionStamp> versions;
  for (int i = 0; i < 12; ++i) versions.push_back({t + i / 100.0, 3});
  std::vector<std::wstring> names = VersionEntryNames(L"f.txt", versions);
  EXPECT_EQ(names[0], L"2026-12-15 10.04.05 (3 bytes).txt");
  EXPECT_EQ(names[1], L"2026-12-15 10.04.05#02 (3 bytes).txt");
  EXPECT_EQ(names[11], L"2026-12-15 10.04.05#12 (3 bytes).txt");
  std::vector<std::wstring> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, names);

  std::vector<std::wstring> stepped = VersionEntryNames(L"f.txt", {{t, 1}, {t + 1, 1}, {t, 1}, {t + 1.5, 1}});
  EXPECT_EQ(stepped, (std::vector<std::wstring>{
                         L"2026-12-15 10.04.05 (1 byte).txt", L"2026-12-15 10.04.06 (1 byte).txt",
                         L"2026-12-15 10.04.05#2 (1 byte).txt", L"2026-12-15 10.04.06#2 (1 byte).txt"}));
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

TEST(HistoryNames, BinNamesKeepTheFirstHolderAndNumberTheRest) {
  BinNameBook book;
  std::vector<BinEntryKey> keys = {{false, 1, 10}, {false, 2, 11}, {false, 3, 12},
                                   {true, 1, 13},  {true, 2, 14},  {false, 4, 15}};
  std::vector<std::wstring> names = {L"a.txt", L"A.TXT", L"a.txt", L"dir.v2", L"dir.v2", L"a #2.txt"};
  std::vector<std::wstring> expected = {L"a.txt", L"A #2.TXT", L"a #3.txt", L"dir.v2", L"dir.v2 #2", L"a #2 #2.txt"};
  EXPECT_EQ(BinEntryNames(&book, keys, names), expected);
}

// Entries restored or deleted between two listings never move a name to
// another entry: a name read from the first listing still names its entry
// in the second, or nothing.
TEST(HistoryNames, BinNamesStayWithTheirEntriesWhileOthersComeAndGo) {
  BinNameBook book;
  const BinEntryKey x{false, 7, 100}, y{false, 8, 101}, z{false, 9, 102};
  EXPECT_EQ(BinEntryNames(&book, {x, y, z}, {L"a.txt", L"a.txt", L"a.txt"}),
            (std::vector<std::wstring>{L"a.txt", L"a #2.txt", L"a #3.txt"}));
  // x restored; then w deleted under the same name; then x deleted again
  // (a new deletion of the same record, under another name).
  EXPECT_EQ(BinEntryNames(&book, {y, z}, {L"a.txt", L"a.txt"}),
            (std::vector<std::wstring>{L"a #2.txt", L"a #3.txt"}));
  const BinEntryKey w{false, 10, 103}, xAgain{false, 7, 104};
  EXPECT_EQ(BinEntryNames(&book, {y, z, w, xAgain}, {L"a.txt", L"a.txt", L"A.txt", L"b.txt"}),
            (std::vector<std::wstring>{L"a #2.txt", L"a #3.txt", L"A #4.txt", L"b.txt"}));
}
