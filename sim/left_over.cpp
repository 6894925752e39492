#include "sim/left_over.h"

#include "ioarea/io_area.h"

namespace sim {

bool ChangedBesideCommands(const unsigned char* before,
                           const volatile unsigned char* now,
                           std::size_t size) {
  constexpr IoField Command = QUILLOU_IO_FIELD(CommandText);
  constexpr IoField Answer = QUILLOU_IO_FIELD(AnswerText);
  for (std::size_t i = 0; i < size; ++i) {
    const bool clients =
        (i >= Command.Offset && i < Command.Offset + Command.Size) ||
        (i >= Answer.Offset && i < Answer.Offset + Answer.Size);
    if (!clients && now[i] != before[i]) return true;
  }
  return false;
}

std::string OwnerMutexName(const std::string& name) {
  const std::size_t slash = name.rfind('\\');
  const std::size_t rest = slash == std::string::npos ? 0 : slash + 1;
  return name.substr(0, rest) + "quillosim-owner-" + name.substr(rest);
}

}  // namespace sim
