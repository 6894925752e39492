// The user --owner names, looked up in the system's user database
// (FileOs.UserDatabase, /etc/passwd) read directly, rather than through
// getpwnam(), whose name service modules a statically linked program cannot
// load. The reading is FileOs' raw calls; the parsing is here.
#ifndef QUILLOU_QUILLOSTAT_USERS_H_
#define QUILLOU_QUILLOSTAT_USERS_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

// LookUpUser's result.
enum class UserLookup : std::uint8_t {
  Found,    // `user` holds the user's id
  Unknown,  // no user of that name
  Failed,   // the user database could not be read (the reason is in the text)
};

// The longest text LookUpUser gives for Failed, with its zero byte.
constexpr std::size_t UserLookupReasonMax = 128;

// The user id of the user named `name` (exactly; a number is a name here
// too): the first line of the user database with that name. For Failed,
// `reason` (at least UserLookupReasonMax bytes) says why, as one line without
// its end. Only where FileOs.UserDatabase is set.
UserLookup LookUpUser(const char* name, std::uint64_t& user, char* reason);

// The user id of one line of the user database ("name:password:uid:..."),
// when its name is `name` and its id a decimal number of at most 32 bits.
bool UserOfLine(std::string_view line, std::string_view name,
                std::uint64_t& user);

#endif  // QUILLOU_QUILLOSTAT_USERS_H_
