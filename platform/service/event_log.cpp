/*
 * Maps event sources onto the process-wide syslog connection: registering allocates a source and
 * opens the log under its name, reporting turns type, id and strings into one syslog line, and
 * deregistering closes the log and frees the name. Reporting only checks the source for null,
 * since the identity in force is held by syslog itself.
 */
#include "platform/service/event_log.h"

#include <syslog.h>

#include <cstdio>
#include <cstdlib>

struct EventSource {
  std::string identity;  // syslog keeps the pointer, so the text lives here
};

namespace {

int SyslogPriority(EventType type) {
  switch (type) {
    case EventType::kError:
      return LOG_ERR;
    case EventType::kWarning:
      return LOG_WARNING;
    case EventType::kInformation:
      return LOG_INFO;
  }
  return LOG_ERR;
}

bool StartedByServiceManager() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && socket[0] != '\0';
}

}  // namespace

EventSource* RegisterEventSource(const char* sourceName) {
  if (sourceName == nullptr || sourceName[0] == '\0') return nullptr;
  auto* source = new EventSource{sourceName};
  int options = LOG_PID | (StartedByServiceManager() ? 0 : LOG_PERROR);
  openlog(source->identity.c_str(), options, LOG_DAEMON);
  return source;
}

std::string EventText(uint32_t eventId, const std::vector<std::string>& insertionStrings) {
  std::string text;
  for (const std::string& part : insertionStrings) {
    // The test looks at the text so far, so leading empty strings add no separator: {"", "a", "b"}
    // gives "a: b", but {"a", "", "b"} gives "a: : b".
    if (!text.empty()) text += ": ";
    text += part;
  }
  if (eventId != 0) {
    char marker[32];
    std::snprintf(marker, sizeof(marker), " [event 0x%08X]", static_cast<unsigned>(eventId));
    text += marker;
  }
  return text;
}

bool ReportEvent(EventSource* source, EventType type, uint32_t eventId,
                 const std::vector<std::string>& insertionStrings) {
  if (source == nullptr) return false;
  // The text goes in as an argument, never as the format.
  syslog(SyslogPriority(type), "%s", EventText(eventId, insertionStrings).c_str());
  return true;
}

void DeregisterEventSource(EventSource* source) {
  if (source == nullptr) return;
  // closelog comes first because syslog still points into identity until then.
  closelog();
  delete source;
}
