/*
 * Runs one sweep of unreferenced content from the command line and turns its outcome into an exit
 * status. The directory must exist, the database must open and migrate, and the directory must
 * pass as this store's; a failure in any of these returns before SweepContent is called. The
 * totals are printed once the sweep returns, even when it failed or was skipped, and the errors
 * follow on stderr.
 */
#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>

#include "vserver/commands.h"
#include "vserver/content_sweep.h"
#include "vserver/finish_identity.h"
#include "vserver/schema.h"
#include "vserver/wall_clock.h"

namespace {

// Returns the exit status 1, so that a caller can report and leave in one statement.
int Fail(const std::string& message) {
  std::fprintf(stderr, "NimboraVSService: gc: %s\n", message.c_str());
  return 1;
}

}  // namespace

int RunGc(const Command& command) {
  const ServerSettings& settings = command.settings;
  struct stat info;
  if (stat(settings.finish_dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return Fail("the finish directory '" + settings.finish_dir + "' does not exist or is not a directory");
  }
  // Never made here: a sweep against an empty store would find every content
  // unreferenced (a mistyped --data must not empty the finish directory).
  std::string error;
  DatabaseLocation location;
  if (!StoreLocation(settings, &location, &error)) return Fail(error);
  std::unique_ptr<Database> db = OpenDatabase(location, false, &error);
  if (!db) return Fail("cannot open the database " + DescribeLocation(location) + ": " + error);
  if (!MigrateSchema(*db, &error)) return Fail(error);
  // Only the store's own directory is swept: another store's contents are
  // all unreferenced here.
  if (!FinishDirectoryMayBeSwept(*db, settings.finish_dir, &error)) return Fail(error);

  SweepOptions options;
  options.grace_seconds = settings.gc_grace;
  options.dry_run = command.dry_run;
  options.now = WallSeconds();
  SweepReport report;
  bool ok = SweepContent(
      *db, settings.finish_dir, options,
      [](const SweptFile& file) { std::printf("%s %" PRId64 "\n", file.path.c_str(), file.size); }, &report,
      &error);
  std::printf("%s %" PRId64 " content files, %" PRId64 " bytes; kept %" PRId64 " referenced and %" PRId64
              " younger than %.0f seconds\n",
              command.dry_run ? "would remove" : "removed", report.removed_files, report.removed_bytes,
              report.kept_referenced, report.kept_young, settings.gc_grace);
  if (report.removed_temporaries > 0) {
    std::printf("%s %" PRId64 " abandoned temporary files, %" PRId64 " bytes\n",
                command.dry_run ? "would remove" : "removed", report.removed_temporaries,
                report.removed_temporary_bytes);
  }
  // stdout may be buffered while stderr is not: without the flush, the messages below could come
  // before the listing when both go to one file.
  std::fflush(stdout);
  if (report.skipped) return Fail("another server is sweeping the store; nothing was done");
  // Failed entries do not return here, so a failure of the whole sweep is still reported after
  // them; either one makes the exit status 1.
  if (report.errors > 0) {
    std::fprintf(stderr, "NimboraVSService: gc: %" PRId64 " entries could not be handled, the first: %s\n",
                 report.errors, report.first_error.c_str());
  }
  if (!ok) return Fail(error);
  return report.errors > 0 ? 1 : 0;
}
