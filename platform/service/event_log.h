// The event log over syslog(3): an event source is a syslog identity, an
// event one line at facility daemon whose text is the event's insertion
// strings joined by ": ". When the process was not started by the service
// manager (no NOTIFY_SOCKET), events are also written to standard error, so a
// person who ran the program from a console sees them.
//
// Threads: events may be reported from any thread; registration and
// deregistration belong to one thread at a time (syslog keeps one identity
// per process).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class EventType { kError, kWarning, kInformation };

struct EventSource;

// Opens the log under the source's name. Null only when the name is empty.
EventSource* RegisterEventSource(const char* sourceName);

// Writes one event; eventId is carried in the line as "[event 0x%08X]" when
// it is not 0. False when source is null.
bool ReportEvent(EventSource* source, EventType type, uint32_t eventId,
                 const std::vector<std::string>& insertionStrings);

// Closes the log and releases the source. Null is ignored.
void DeregisterEventSource(EventSource* source);

// The text ReportEvent writes for the given strings (without the identity and
// process number syslog puts in front).
std::string EventText(uint32_t eventId, const std::vector<std::string>& insertionStrings);
