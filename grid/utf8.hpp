#pragma once
// Text from the outside world (file names, ids read from a file) made fit for
// formats that must be UTF-8: JSON, XML. A file name on Linux is any bytes,
// so a writer that passes them through makes a file its readers reject.

#include <string>
#include <string_view>

namespace vellara {

// `text` with every byte that does not begin a well-formed UTF-8 sequence
// (a stray continuation byte, a truncated or overlong sequence, a surrogate,
// a code point past U+10FFFF) replaced by U+FFFD, the replacement character.
// Well-formed text comes back unchanged.
inline std::string valid_utf8(std::string_view text) {
    static constexpr const char* kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    std::size_t k = 0;
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    while (k < text.size()) {
        const unsigned char lead = byte(k);
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
        if (lead < 0x80) {
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;   // no overlong forms
            if (lead == 0xED) high = 0x9F;  // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;   // no overlong forms
            if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
        }
        bool well_formed = length > 0 && k + length <= text.size();
        for (std::size_t n = 1; well_formed && n < length; ++n) {
            const unsigned char c = byte(k + n);
            well_formed = n == 1 ? c >= low && c <= high : c >= 0x80 && c <= 0xBF;
        }
        if (well_formed) {
            out.append(text.substr(k, length));
            k += length;
        } else {
            out += kReplacement;
            ++k;
        }
    }
    return out;
}

}  // namespace vellara
