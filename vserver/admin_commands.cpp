/*
 * Carries out the account and machine commands of the command line and returns the process exit
 * status. Each run readies libsodium, then locates, opens and migrates the database, and only then
 * switches on the command kind. The work itself is done by the functions of accounts.h, whose
 * results pass through Report. Lists go to standard output, errors and notes to standard error.
 */
#include <cstdio>

#include "build_settings.h"
#include "protocol/machine_token.h"
#include "vserver/accounts.h"
#include "vserver/commands.h"
#include "vserver/names.h"
#include "vserver/password_input.h"
#include "vserver/schema.h"
#include "vserver/wall_clock.h"

namespace {

// Success prints nothing and gives exit status 0; any other result prints one line naming the
// subject and gives 1.
int Report(AccountResult result, const std::string& what) {
  if (result == AccountResult::kOk) return 0;
  std::fprintf(stderr, "NimboraVSService: %s: %s\n", what.c_str(), DescribeAccountResult(result));
  return 1;
}

}  // namespace

int RunAdminCommand(const Command& command) {
  if (!InitPasswordHashing()) {
    std::fprintf(stderr, "NimboraVSService: libsodium cannot be initialised\n");
    return 1;
  }
  std::string error;
  DatabaseLocation location;
  std::unique_ptr<Database> db;
  // Short-circuiting keeps the order: the location is filled in before the files are prepared, and
  // the database is opened only after both. A failure leaves db null and is reported once, below.
  if (StoreLocation(command.settings, &location, &error) && PrepareStoreFiles(command.settings, location, &error)) {
    db = OpenDatabase(location, true, &error);
  }
  // The null test must come first, since MigrateSchema dereferences db. Migrating on every run
  // means the commands below work on the current schema.
  if (!db || !MigrateSchema(*db, &error)) {
    std::fprintf(stderr, "NimboraVSService: cannot open the database %s: %s\n",
                 DescribeLocation(location).c_str(), error.c_str());
    return 1;
  }

  const std::string account = "account '" + command.name + "'";
  const std::string machine = "machine '" + command.name + "'";
  std::string password;
  switch (command.kind) {
    case CommandKind::kUserAdd:
    case CommandKind::kUserPasswd:
      // A bad name is reported before anyone types a password for it.
      if (command.kind == CommandKind::kUserAdd && !IsValidAccountName(command.name)) {
        return Report(AccountResult::kInvalidName, account);
      }
      if (!ReadNewPassword(&password, &error)) {
        std::fprintf(stderr, "NimboraVSService: %s\n", error.c_str());
        return 1;
      }
      return Report(command.kind == CommandKind::kUserAdd ? AddAccount(*db, command.name, password, WallSeconds())
                                                          : ChangePassword(*db, command.name, password),
                    account);
    case CommandKind::kUserDel:
      return Report(RemoveAccount(*db, command.name), account);
    case CommandKind::kUserList: {
      std::vector<std::string> names;
      AccountResult result = ListAccounts(*db, &names);
      // Names read before a failure are still printed, so a script must check the exit status to
      // know that the list is complete.
      for (const std::string& name : names) std::printf("%s\n", name.c_str());
      return Report(result, "listing accounts");
    }
    case CommandKind::kMachineAdd: {
      // An identifier whose digest text a zero byte cuts short makes tokens
      // that are cheap to guess; it can only be checked with the key.
      std::string key;
      // Without a key the command only prints a note and still registers the identifier; with a
      // key, a cut digest stops it before anything is stored.
      if (!read_machine_key(&key)) {
        std::fprintf(stderr,
                     "NimboraVSService: note: no machine key is set, so machine '%s' cannot be checked now; "
                     "the server checks it when it starts\n",
                     command.name.c_str());
      } else if (machine_digest_is_cut(command.name, key, NIMBORA_MACHINE_TIME_TEXT)) {
        std::fprintf(stderr,
                     "NimboraVSService: %s: its key digest holds a zero byte, which makes its token easy to guess; "
                     "choose another machine id\n",
                     machine.c_str());
        return 1;
      }
      return Report(AddMachine(*db, command.name, command.account), machine + " for account '" + command.account + "'");
    }
    case CommandKind::kMachineDel:
      return Report(RemoveMachine(*db, command.name), machine);
    case CommandKind::kMachineList: {
      std::vector<std::pair<std::string, std::string>> machines;
      AccountResult result = ListMachines(*db, &machines);
      for (const auto& [uid, name] : machines) std::printf("%s %s\n", uid.c_str(), name.c_str());
      return Report(result, "listing machines");
    }
    // Kinds without a case here, such as kServe or kBackup, do nothing and exit with 1.
    default:
      return 1;
  }
}
