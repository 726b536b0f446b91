#pragma once

#include <string>
#include <string_view>

namespace vnc {

// Decodes bytes as UTF-8 (RFC 3629), leaving out every byte that is not
// part of a well-formed sequence: overlong forms, surrogates, anything
// above U+10FFFF, stray continuation bytes and truncated sequences. The
// byte that breaks a sequence is examined afresh, so every byte below
// 0x80 survives in its place. No replacement character is put in.
// The result is UTF-8 text.
std::string decode_utf8(std::string_view bytes);

}  // namespace vnc
