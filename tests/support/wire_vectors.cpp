#include "wire_vectors.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace zvsr_support {

namespace {

namespace fs = std::filesystem;

std::string trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return {};
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

// A decimal (optionally negative, as int32 bits) or 0x hexadecimal number that fits 32 bits,
// or a limit up to 64 bits.
bool parseNumber(const std::string& text, bool wide, uint64_t* value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    if (text[0] == '-') {
        long long parsed = std::strtoll(text.c_str(), &end, 10);
        if (errno != 0 || *end != '\0' || wide || parsed < INT32_MIN) return false;
        *value = static_cast<uint32_t>(static_cast<int32_t>(parsed));
        return true;
    }
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    unsigned long long parsed = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
    if (errno != 0 || *end != '\0' || (!wide && parsed > UINT32_MAX)) return false;
    *value = parsed;
    return true;
}

bool isFieldName(const std::string& name) {
    static const char* const kHeaderFields[] = {"frameBytes", "type",     "transactionId",
                                                "parentId",   "handle",   "code",
                                                "flags",      "dataBytes", "objectCount",
                                                "reserved"};
    for (const char* field : kHeaderFields) {
        if (name == field) return true;
    }
    // object[<index>].offset, .kind or .handle
    if (name.compare(0, 7, "object[") != 0) return false;
    size_t close = name.find("].");
    if (close == std::string::npos || close == 7) return false;
    for (size_t i = 7; i < close; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
    }
    std::string part = name.substr(close + 2);
    return part == "offset" || part == "kind" || part == "handle";
}

// The number in a version folder's name ("v12" -> 12), or 0.
uint32_t folderVersion(const fs::path& folder) {
    std::string name = folder.filename().string();
    if (name.size() < 2 || name[0] != 'v') return 0;
    uint64_t value = 0;
    if (!std::all_of(name.begin() + 1, name.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) ||
        !parseNumber(name.substr(1), false, &value)) {
        return 0;
    }
    return static_cast<uint32_t>(value);
}

}  // namespace

bool readWireVector(const std::string& path, WireVector* vector, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = path + ": cannot be read";
        return false;
    }
    WireVector parsed;
    parsed.path = path;
    fs::path file(path);
    parsed.name = file.parent_path().filename().string() + "/" + file.stem().string();
    bool sawVersion = false;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        auto fail = [&](const std::string& what) {
            *error = path + ":" + std::to_string(number) + ": " + what;
            return false;
        };
        std::string text = trim(line.substr(0, line.find('#')));
        if (text.empty()) continue;
        size_t colon = text.find(':');
        if (colon != std::string::npos) {
            if (!parsed.bytes.empty()) return fail("a header line after the bytes");
            std::string key = trim(text.substr(0, colon));
            std::string value = trim(text.substr(colon + 1));
            uint64_t number64 = 0;
            if (key == "version") {
                if (!parseNumber(value, false, &number64) || number64 == 0) {
                    return fail("a version is a number from 1");
                }
                parsed.version = static_cast<uint32_t>(number64);
                sawVersion = true;
            } else if (key == "expect") {
                if (value.empty()) return fail("expect names an outcome");
                parsed.expect = value;
            } else if (key == "limit") {
                if (!parseNumber(value, true, &number64)) return fail("a limit is a number");
                parsed.limit = number64;
            } else if (key == "decoded") {
                size_t equals = value.find('=');
                std::string field = trim(value.substr(0, equals));
                if (equals == std::string::npos || !isFieldName(field)) {
                    return fail("decoded: <field> = <value>, with a header field or "
                                "object[i].offset/kind/handle");
                }
                if (!parseNumber(trim(value.substr(equals + 1)), false, &number64)) {
                    return fail("the value of " + field + " is not a 32-bit number");
                }
                parsed.decoded.emplace_back(field, static_cast<uint32_t>(number64));
            } else {
                return fail("unknown header line '" + key + "'");
            }
            continue;
        }
        std::istringstream words(text);
        std::string word;
        while (words >> word) {
            if (word.size() != 2 || !std::isxdigit(static_cast<unsigned char>(word[0])) ||
                !std::isxdigit(static_cast<unsigned char>(word[1]))) {
                return fail("'" + word + "' is not a byte (two hex digits)");
            }
            parsed.bytes.push_back(static_cast<uint8_t>(std::stoul(word, nullptr, 16)));
        }
    }
    if (!sawVersion || parsed.expect.empty()) {
        *error = path + ": needs a version: and an expect: line";
        return false;
    }
    uint32_t folder = folderVersion(file.parent_path());
    if (folder != parsed.version) {
        *error = path + ": version " + std::to_string(parsed.version) + " in folder " +
                 file.parent_path().filename().string();
        return false;
    }
    *vector = std::move(parsed);
    return true;
}

std::vector<std::string> findWireVectors(const std::string& root) {
    std::vector<std::string> paths;
    std::error_code failed;
    for (const fs::directory_entry& folder : fs::directory_iterator(root, failed)) {
        if (!folder.is_directory() || folderVersion(folder.path()) == 0) continue;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder.path(), failed)) {
            if (entry.is_regular_file() && entry.path().extension() == ".frame") {
                paths.push_back(entry.path().string());
            }
        }
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

}  // namespace zvsr_support
