// Small text conversions shared by the programs: strict number parsing, hex, and making bytes
// from a peer safe to print on a terminal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zvsr {

// A whole decimal int32 ("-12", "+7"), or a hex one with a 0x prefix; nothing else (no spaces,
// no trailing text, nothing out of range).
std::optional<int32_t> parseInt32(std::string_view text);

// Lowercase hex of the bytes, two digits each, no separators.
std::string toHex(const std::vector<uint8_t>& bytes);
// Bytes from an even number of hex digits, either case, with an optional 0x prefix; empty for
// "" and "0x". Nothing for an odd count or a non-hex character.
std::optional<std::vector<uint8_t>> fromHex(std::string_view text);

// The text with `"` and `\` escaped and every byte outside printable ASCII as \xNN, inside
// double quotes: what a peer sent never reaches a terminal as control bytes.
std::string quotedText(std::string_view text);

// As quotedText, without the quotes and leaving `"` and `\` alone: for whole lines of text.
std::string printable(std::string_view text);

// True when every byte is a decimal digit and the count lies in [minDigits, maxDigits].
bool isDigits(std::string_view text, size_t minDigits, size_t maxDigits);

}  // namespace zvsr
