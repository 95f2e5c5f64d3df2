// The tag a module carries, for zkcmodule::Load to read from the file before
// anything of the module is loaded (see zkcmodule.hpp). One use per module,
// at namespace scope of one of its source files:
//
//   ZKCMODULE_TAG("1.2.3-0123abcd")
#pragma once

#include <cstdint>

namespace zkcmodule {

// An ELF note: name "quorvan", type 1, the tag (NUL-terminated) as its
// descriptor. A section named .note.* is a note section to the assembler,
// and the linker maps it in a note segment the loader reads.
inline constexpr char kNoteName[] = "quorvan";
inline constexpr uint32_t kNoteType = 1;

template <uint32_t N>
struct TagNote {
    uint32_t namesz = sizeof kNoteName;
    uint32_t descsz = N;
    uint32_t type = kNoteType;
    char name[(sizeof kNoteName + 3) / 4 * 4] = {};
    char desc[(N + 3) / 4 * 4] = {};
    constexpr explicit TagNote(const char (&tag)[N]) {
        for (uint32_t i = 0; i < sizeof kNoteName; ++i) name[i] = kNoteName[i];
        for (uint32_t i = 0; i < N; ++i) desc[i] = tag[i];
    }
};

}  // namespace zkcmodule

#define ZKCMODULE_TAG(tag)                                         \
    [[gnu::used, gnu::section(".note.quorvan"),                    \
      gnu::aligned(4)]] static constexpr auto zkcmodule_tag_note = \
        zkcmodule::TagNote<sizeof(tag)>(tag);
