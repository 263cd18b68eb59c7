/*
 * Turns the argument list into a Command by describing every subcommand and option to CLI11. The
 * options are bound to fields of the Command, so parsing fills them in directly, and checks
 * attached to options reject bad values during the parse. Afterwards the subcommand that was
 * parsed decides the kind. Help, version and errors all arrive as exceptions and become kExit with
 * an exit code.
 */
#include "vserver/command_line.h"

#include <CLI/CLI.hpp>

#include <algorithm>

#include "build_settings.h"

namespace {

// These options belong to each subcommand rather than to the program, so they are written after
// its name, as in "user list --data DIR". CLI11 takes an empty string from a check as valid and
// any other text as the error. The parsed location is dropped here: the setting keeps the URL as
// typed.
void AddDataOption(CLI::App* command, ServerSettings* settings) {
  command->add_option("--data", settings->data_dir, "Data directory holding the database")
      ->capture_default_str();
  command->add_option("--database", settings->database,
                      "The database instead of the data directory's: sqlite:PATH or postgresql://...")
      ->check([](const std::string& url) {
        DatabaseLocation location;
        std::string error;
        return ParseDatabaseUrl(url, &location, &error) ? std::string() : error;
      });
}

}  // namespace

Command ParseCommandLine(const std::vector<std::string>& args) {
  Command command;
  // CLI11 keeps references to these fields, so command must outlive the parse. The app is local as
  // well and is gone once the function returns.
  ServerSettings& settings = command.settings;
  CLI::App app{"Nimbora version server: keeps every account's directory tree and file versions"};
  app.name("NimboraVSService");
  app.set_version_flag("--version", std::string("NimboraVSService ") + NIMBORA_VERSION);
  // Exactly one subcommand is required; none or two is a parse error.
  app.require_subcommand(1);

  CLI::App* serve = app.add_subcommand("serve", "Serve clients until stopped (SIGTERM or SIGINT)");
  // Repeated uses collect in settings.listen as text. Each value is parsed once here only to
  // reject a bad one early, and the exception thrown is a ParseError, caught below.
  serve->add_option("--listen", settings.listen,
                    "Address and port to listen on, repeatable (default 127.0.0.1:8887 and 127.0.0.1:4660)")
      ->each([](const std::string& text) {
        ListenAddress address;
        if (!ParseListenAddress(text, &address)) throw CLI::ValidationError("--listen", "expected A.B.C.D:PORT");
      });
  AddDataOption(serve, &settings);
  // capture_default_str copies the field's present value into the help text, so the defaults must
  // already be in settings at this point.
  serve->add_option("--finish", settings.finish_dir, "Finish directory holding the contents")->capture_default_str();
  serve->add_option("--token-lifetime", settings.token_lifetime, "Session token lifetime in seconds")
      ->capture_default_str()
      ->check(CLI::Range(1.0, 1e9));
  serve->add_option("--token-grace", settings.token_grace, "Seconds a renewed token stays valid")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 86400.0));
  serve->add_option("--port-file", settings.port_file, "File that receives the bound ports, one a line");
  serve->add_option("--sync-each-commit", settings.sync_each_commit,
                    "Wait for the disk at every commit (true) or only for the log file (false)")
      ->capture_default_str();
  // Zero has to stay inside the range because it turns the sweep off.
  serve->add_option("--gc-interval", settings.gc_interval,
                    "Seconds between sweeps of unreferenced content files (0: no sweep)")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 1e9));
  serve->add_option("--gc-grace", settings.gc_grace,
                    "Seconds a content file must stay unchanged before a sweep may remove it")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 1e9));

  serve->add_option("--max-connections", settings.max_connections,
                    "Connections served at once; more are closed when accepted")
      ->capture_default_str()
      ->check(CLI::Range(1, 1000000));
  // The lower bound is 0.1, so unlike the sweep interval this limit cannot be switched off with 0.
  serve->add_option("--first-frame-timeout", settings.first_frame_timeout,
                    "Seconds a new connection has to send its first whole request")
      ->capture_default_str()
      ->check(CLI::Range(0.1, 86400.0));
  serve->add_option("--login-delay-max", settings.login_delay_max,
                    "Longest wait in seconds before checking a password after failed logins of its account or "
                    "address (0: no wait)")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 60.0));

  CLI::App* gc = app.add_subcommand(
      "gc", "Remove the content files that no version references and that are older than the grace period");
  AddDataOption(gc, &settings);
  gc->add_option("--finish", settings.finish_dir, "Finish directory holding the contents")->capture_default_str();
  // This is the same field that serve fills from --gc-grace. Sharing it is harmless since only one
  // of the two subcommands can be given.
  gc->add_option("--grace", settings.gc_grace, "Seconds a content file must stay unchanged before it is removed")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 1e9));
  gc->add_flag("--dry-run", command.dry_run, "Report what would be removed and remove nothing");

  CLI::App* backup = app.add_subcommand(
      "backup", "Copy the database, consistently, into a new file DEST (made 0600); the server may be serving");
  backup->add_option("DEST", command.destination, "The copy to make; an existing file is never overwritten")
      ->required();
  AddDataOption(backup, &settings);

  CLI::App* user = app.add_subcommand("user", "Manage accounts");
  user->require_subcommand(1);
  CLI::App* user_add = user->add_subcommand("add", "Add an account (password from standard input)");
  CLI::App* user_passwd = user->add_subcommand("passwd", "Set an account's password (from standard input)");
  CLI::App* user_del = user->add_subcommand("del", "Delete an account and its whole store");
  CLI::App* user_list = user->add_subcommand("list", "List the accounts");
  for (CLI::App* sub : {user_add, user_passwd, user_del}) {
    sub->add_option("NAME", command.name, "Account name")->required();
  }
  // The list command takes no NAME but still needs to know which database to read.
  for (CLI::App* sub : {user_add, user_passwd, user_del, user_list}) AddDataOption(sub, &settings);

  CLI::App* machine = app.add_subcommand("machine", "Manage machine identifiers of the machine login");
  machine->require_subcommand(1);
  CLI::App* machine_add = machine->add_subcommand("add", "Register a machine identifier for an account");
  CLI::App* machine_del = machine->add_subcommand("del", "Remove a machine identifier");
  CLI::App* machine_list = machine->add_subcommand("list", "List the machine identifiers");
  // The identifier goes into command.name, the field that holds the account name for the user
  // commands; here the account has its own field.
  machine_add->add_option("UID", command.name, "Machine identifier")->required();
  machine_add->add_option("ACCOUNT", command.account, "Account name")->required();
  machine_del->add_option("UID", command.name, "Machine identifier")->required();
  for (CLI::App* sub : {machine_add, machine_del, machine_list}) AddDataOption(sub, &settings);

  // This overload of parse takes its arguments last first, without the program name: "user add
  // bob" must be passed as {"bob", "add", "user"}.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& error) {
    // CLI11 also throws for --help and --version. exit prints the fitting text and returns 0 for
    // those two and a nonzero code for real errors.
    command.kind = CommandKind::kExit;
    command.exit_code = app.exit(error);
    return command;
  }

  // Only the innermost subcommands are listed. For "user add bob" both user and user_add count as
  // parsed, but user has no kind of its own. As each level requires exactly one subcommand, one
  // entry matches.
  const std::pair<CLI::App*, CommandKind> kinds[] = {
      {serve, CommandKind::kServe},           {user_add, CommandKind::kUserAdd},
      {user_passwd, CommandKind::kUserPasswd}, {user_del, CommandKind::kUserDel},
      {user_list, CommandKind::kUserList},     {machine_add, CommandKind::kMachineAdd},
      {machine_del, CommandKind::kMachineDel}, {machine_list, CommandKind::kMachineList},
      {gc, CommandKind::kGc},                 {backup, CommandKind::kBackup},
  };
  for (const auto& [sub, kind] : kinds) {
    if (sub->parsed()) command.kind = kind;
  }
  return command;
}
