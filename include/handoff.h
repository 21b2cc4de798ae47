// The hand-off between the runs of one hub and reset.exe: per local
// conference, the message numbers above the hub's high pointer that are
// already handled for the hub, because a reply packet holds them or because
// they came from the hub's own packet. The export sends none of them (again),
// and reset.exe moves each pointer up to the highest number below which every
// network message is handled, keeping in the file what still lies above it.
//
// <ID>.HND in the start directory, a text file of lines
//   C <conference> <first> <last> <check>
// each naming the numbers first..last of one conference; check is the CRC-32
// of the line's text before it, in 8 hex digits. The import appends one line
// per stored message as it goes, so what it stored is known even when it is
// killed; the export appends all its lines in one write once its packet is
// made. A line that does not read or does not check (a write cut by a crash)
// is ignored; lines starting with '#' are remarks. reset.exe writes the file
// anew under <ID>.HN$ and renames it into place.
//
// Two remarks bracket an import: HANDOFF_IMPORT_BEGUN before its first store,
// HANDOFF_IMPORT_ENDED once every message it stored is in the ring. The lines
// after a begun remark that no ended remark follows belong to an import that
// did not end; reset.exe keeps them, below the pointers too, so that the
// rerun still knows every message that import stored.
//
// Map (doc/DESIGN.md): records; calls the streams (sfiles.h) and the platform.
#pragma once
#include <cstdint>
#include <map>
#include <string>

// Numbers of one conference as ranges, first -> last, neither overlapping
// nor adjacent.
using number_ranges = std::map<int32_t, int32_t>;
using handoff_set = std::map<int32_t, number_ranges>; // by local conference

void ranges_add(number_ranges &r, int32_t first, int32_t last);
bool ranges_has(const number_ranges &r, int32_t n);
void handoff_insert(handoff_set &set, int32_t conf, int32_t first, int32_t last);
bool handoff_has(const handoff_set &set, int32_t conf, int32_t n);

extern const char HANDOFF_IMPORT_BEGUN[];
extern const char HANDOFF_IMPORT_ENDED[];

// What earlier runs handed off, read when a run starts, and of it what an
// import that did not end stored.
extern handoff_set handoff_pending, handoff_unfinished;

// "<dir>\<ID>.HND", or with temp its temporary name "<dir>\<ID>.HN$".
std::string handoff_name(const char *dir, bool temp);

// Adds the lines of <dir>\<ID>.HND to set. 1 when the file was read, 0 when
// there is none, -1 when it cannot be read (errno set). ignored counts the
// lines left out for not checking; unfinished, when given, gets the lines of
// an import that did not end (they are in set as well).
int handoff_read(const char *dir, handoff_set &set, int *ignored,
                 handoff_set *unfinished = nullptr);

// The lines that name set, each ended by a newline.
std::string handoff_lines(const handoff_set &set);

// Appends text (whole lines) to <dir>\<ID>.HND in one write, creating the
// file when it is missing; a last line that a crash left without its newline
// is ended first. false with errno.
bool handoff_append(const char *dir, const std::string &text);

// Replaces <dir>\<ID>.HND by a file of set's lines, then the begun remark and
// unfinished's lines when it has any (removes the file when both are empty),
// through the temporary name. false with errno.
bool handoff_replace(const char *dir, const handoff_set &set, const handoff_set &unfinished = {});
