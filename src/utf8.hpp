#pragma once

#include <string>
#include <string_view>

namespace vnc {

// Decodes bytes as UTF-8 (RFC 3629) where they lie, leaving out every
// byte that is not part of a well-formed sequence: overlong forms,
// surrogates, anything above U+10FFFF, stray continuation bytes and
// truncated sequences. The byte that breaks a sequence is examined
// afresh, so every byte below 0x80 survives in its place. No
// replacement character is put in. Afterwards text is UTF-8.
void decode_utf8_in_place(std::string& text);

// The same, into a new string.
std::string decode_utf8(std::string_view bytes);

}  // namespace vnc
