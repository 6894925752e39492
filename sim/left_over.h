// A Windows section lives as long as anyone holds it, so a client (QuilloU,
// a watch) that still holds the IO area keeps it, and its name, after the
// stand-in that made it has stopped. The next stand-in takes such a section
// over, but only after watching its record stand still for a while: a
// manager that still runs writes its record (its online or offline time
// counts on every second), while a client writes nothing but a command and
// the clearing of the answer.
#ifndef QUILLOU_SIM_LEFT_OVER_H_
#define QUILLOU_SIM_LEFT_OVER_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace sim {

// How long the record must stand still before a section is taken over.
constexpr std::uint32_t LeftOverQuietMs = 2000;
// How often it is looked at meanwhile.
constexpr std::uint32_t LeftOverLookMs = 100;

// True when `now` differs from `before` (both `size` bytes) anywhere but in
// CommandText and AnswerText, the two fields that clients write.
bool ChangedBesideCommands(const unsigned char* before,
                           const volatile unsigned char* now, std::size_t size);

// The name of the mutex a quillosim holds for its whole life while it serves
// the section `name`, in the section's namespace: "Global\\QUILLO_IO" gives
// "Global\\quillosim-owner-QUILLO_IO", "QUILLO_IO"
// "quillosim-owner-QUILLO_IO". A backslash may only end a namespace prefix,
// so the prefix (up to the last backslash) stays in front.
std::string OwnerMutexName(const std::string& name);

}  // namespace sim

#endif  // QUILLOU_SIM_LEFT_OVER_H_
