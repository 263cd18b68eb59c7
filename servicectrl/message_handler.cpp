#include "servicectrl/message_handler.h"

#include <json/json.h>

#include <memory>

#include "servicectrl/control_protocol.h"
#include "servicectrl/server_processes.h"
#include "servicectrl/service_state.h"

namespace {

constexpr char kStartAction[] = "start";
constexpr char kStopAction[] = "stop";

// Far deeper than any command or registration nests (two levels).
constexpr int kMaxNesting = 64;

// jsoncpp's lenient reading: comments allowed, any value as the root, and
// text after the first complete value ignored. jsoncpp throws where its
// nesting limit is passed; that is a malformed message like any other.
bool ParseLenient(const std::string& text, Json::Value* root) {
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  builder["strictRoot"] = false;
  builder["failIfExtra"] = false;
  builder["allowTrailingCommas"] = false;
  builder["stackLimit"] = kMaxNesting;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  try {
    return reader->parse(text.data(), text.data() + text.size(), root, &errors);
  } catch (const Json::Exception&) {
    return false;
  }
}

// A member counts as present unless it is missing, null, or an empty array
// or object.
bool IsPresent(const Json::Value& member) { return !member.empty(); }

// The text of a value: a string's characters, "true"/"false", "" for null.
// Numbers, arrays and objects have no text (false).
bool TextOf(const Json::Value& value, std::string* text) {
  switch (value.type()) {
    case Json::stringValue:
      *text = value.asString();
      return true;
    case Json::booleanValue:
      *text = value.asBool() ? "true" : "false";
      return true;
    case Json::nullValue:
      text->clear();
      return true;
    default:
      return false;
  }
}

// The names of "ss": the text of each element of an array, none for any other
// kind. False when an element has no text.
bool ServerNames(const Json::Value& list, std::vector<std::string>* names) {
  names->clear();
  if (!list.isArray()) return true;
  for (const Json::Value& element : list) {
    std::string name;
    if (!TextOf(element, &name)) return false;
    names->push_back(name);
  }
  return true;
}

void RunCommand(const Json::Value& root) {
  std::string action;
  std::vector<std::string> names;
  if (!TextOf(root["do"], &action) || !ServerNames(root["ss"], &names)) return;
  if (action == kStartAction) {
    std::vector<std::string> fileNames;
    for (const std::string& name : names) fileNames.push_back(name + ".exe");
    StartServers(fileNames);
  } else if (action == kStopAction) {
    SendQuitToClients();
    CloseClients();
    KillServers(names);
  }
}

// The process at the other end; 0 when it cannot be told.
int32_t PeerProcess(PipeHandle connection) {
  PipePeer peer;
  return GetPipePeer(connection, &peer) ? peer.pid : 0;
}

// A name whose holder is still connected stays its holder's: only the same
// process may register under it again. A name whose holder has gone is
// taken by the newcomer.
bool Register(const std::string& name, PipeHandle connection) {
  ClientTable& table = TheClientTable();
  const int32_t newcomer = PeerProcess(connection);
  table.lock.Lock();
  auto found = table.clients.find(name);
  if (found != table.clients.end()) {
    if (PipePeerConnected(found->second) && (newcomer == 0 || PeerProcess(found->second) != newcomer)) {
      table.lock.Unlock();
      return false;
    }
    table.replaced.push_back(found->second);
  }
  table.clients[name] = connection;
  table.lock.Unlock();
  return true;
}

}  // namespace

bool HandleMessage(const std::string& text, PipeHandle connection) {
  Json::Value parsed;
  if (!ParseLenient(text, &parsed) || !parsed.isObject()) return false;
  const Json::Value& root = parsed;  // const: looking a member up adds nothing

  if (IsPresent(root["do"]) && IsPresent(root["ss"])) {
    RunCommand(root);
    return false;
  }
  std::string name;
  if (IsPresent(root["here"]) && TextOf(root["here"], &name)) return Register(name, connection);
  return false;
}

void SendQuitToClients() {
  ClientTable& table = TheClientTable();
  table.lock.Lock();
  for (const auto& [name, connection] : table.clients) {
    WritePipeMessage(connection, kQuitMessage, kQuitMessageLength);
  }
  table.lock.Unlock();
}

void CloseClients() {
  ClientTable& table = TheClientTable();
  table.lock.Lock();
  for (const auto& [name, connection] : table.clients) {
    DisconnectNamedPipe(connection);
    CloseNamedPipe(connection);
  }
  table.clients.clear();
  table.lock.Unlock();
}

size_t RegisteredClientCount() {
  ClientTable& table = TheClientTable();
  table.lock.Lock();
  size_t count = table.clients.size();
  table.lock.Unlock();
  return count;
}
