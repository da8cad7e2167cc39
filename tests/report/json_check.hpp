/*
 * Recursive descent over one string: parse() reads a single value, value() calls itself for the
 * contents of arrays and objects, and one cursor, at_, moves forward through all of them. The
 * result is a tree of Json nodes that own their children and text, so it outlives the string it
 * came from. Lookups throw as well, so a test can chain them without checking each step.
 */
#pragma once
// A strict little JSON reader for the tests: enough to prove that a report
// is well-formed JSON and to look its fields up. Throws on any syntax error.

#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vellara::testing {

struct Json {
    // kind tells which member below holds the value; the others keep their defaults. Reading
    // number from a null gives 0, so a test that must tell the two apart looks at kind first.
    enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
    bool boolean = false;
    double number = 0.0;
    std::string text;
    std::vector<Json> items;
    std::map<std::string, Json> fields;

    bool has(const std::string& name) const { return kind == Kind::Object && fields.count(name) == 1; }
    // Throws for a missing name where std::map's own operator[] would quietly add an empty field.
    const Json& operator[](const std::string& name) const {
        auto it = fields.find(name);
        if (kind != Kind::Object || it == fields.end()) throw std::runtime_error("no field " + name);
        return it->second;
    }
    const Json& operator[](std::size_t k) const {
        if (kind != Kind::Array || k >= items.size()) throw std::runtime_error("no item");
        return items[k];
    }
};

class JsonReader {
public:
    static Json parse(const std::string& s) {
        JsonReader r(s);
        Json v = r.value();
        // White space may follow the value but nothing else: "1 2" fails at position 2.
        r.space();
        if (r.at_ != s.size()) r.fail("text after the value");
        return v;
    }

private:
    explicit JsonReader(const std::string& s) : s_(s) {}
    [[noreturn]] void fail(const std::string& why) const {
        throw std::runtime_error("JSON: " + why + " at " + std::to_string(at_));
    }
    void space() {
        while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\r' || s_[at_] == '\t')) ++at_;
    }
    // White space before c is consumed even when c is not there, which does no harm between
    // tokens.
    bool eat(char c) {
        space();
        if (at_ < s_.size() && s_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    void expect(char c) {
        if (!eat(c)) fail(std::string("expected ") + c);
    }
    // Skips no white space and does not look at what follows: in "truex" the x is left for the
    // caller to reject.
    bool word(const char* w) {
        const std::string t(w);
        if (s_.compare(at_, t.size(), t) != 0) return false;
        at_ += t.size();
        return true;
    }
    std::string string() {
        expect('"');
        std::string out;
        while (at_ < s_.size() && s_[at_] != '"') {
            const char c = s_[at_++];
            // Without the cast, bytes from 0x80 up would be negative where char is signed and
            // count as control characters.
            if (static_cast<unsigned char>(c) < 0x20) fail("control character in a string");
            if (c == '\\') {
                if (at_ >= s_.size()) fail("lone backslash");
                const char e = s_[at_++];
                // The two strings run in parallel: n is at index 5 of simple, and meaning[5] is
                // the newline.
                const std::string simple = "\"\\/bfnrt", meaning = "\"\\/\b\f\n\r\t";
                if (e == 'u') {
                    // Only what the reports write: characters below 0x80.
                    if (at_ + 4 > s_.size()) fail("short \\u escape");
                    const unsigned long code = std::stoul(s_.substr(at_, 4), nullptr, 16);
                    if (code >= 0x80) fail("\\u escape beyond ASCII");
                    out += char(code);
                    at_ += 4;
                    continue;
                }
                const std::size_t k = simple.find(e);
                if (k == std::string::npos) fail("bad escape");
                out += meaning[k];
            } else {
                out += c;
            }
        }
        if (at_ >= s_.size()) fail("unterminated string");
        ++at_;
        return out;
    }
    Json value() {
        space();
        if (at_ >= s_.size()) fail("missing value");
        Json v;
        const char c = s_[at_];
        if (c == '{') {
            ++at_;
            v.kind = Json::Kind::Object;
            // The loop below demands a member, so the empty object is settled here; for the same
            // reason a comma before the closing brace is an error.
            if (eat('}')) return v;
            do {
                space();
                const std::string name = string();
                if (v.fields.count(name)) fail("duplicate field " + name);
                expect(':');
                v.fields[name] = value();
            } while (eat(','));
            expect('}');
        } else if (c == '[') {
            ++at_;
            v.kind = Json::Kind::Array;
            if (eat(']')) return v;
            do v.items.push_back(value());
            while (eat(','));
            expect(']');
        } else if (c == '"') {
            v.kind = Json::Kind::String;
            v.text = string();
        } else if (word("true")) {
            v.kind = Json::Kind::Bool;
            v.boolean = true;
        } else if (word("false")) {
            v.kind = Json::Kind::Bool;
        } else if (word("null")) {
            v.kind = Json::Kind::Null;
        } else {
            // The JSON number grammar: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
            const std::size_t start = at_;
            auto digits = [&] {
                const std::size_t from = at_;
                while (at_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[at_]))) ++at_;
                return at_ > from;
            };
            if (s_[at_] == '-') ++at_;
            // A leading zero stands alone: 012 reads as 0, and the rest fails as unexpected text.
            if (at_ < s_.size() && s_[at_] == '0')
                ++at_;
            else if (!digits())
                fail("bad number");
            if (at_ < s_.size() && s_[at_] == '.') {
                ++at_;
                if (!digits()) fail("bad fraction");
            }
            if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
                ++at_;
                if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) ++at_;
                if (!digits()) fail("bad exponent");
            }
            v.kind = Json::Kind::Number;
            // strtod sees only the slice checked above, so forms it would take by itself, such as
            // hex or inf, never reach it.
            v.number = std::strtod(s_.substr(start, at_ - start).c_str(), nullptr);
        }
        return v;
    }

    // A reference, not a copy: the reader lives only inside parse(), while the caller's string is
    // there.
    const std::string& s_;
    std::size_t at_ = 0;
};

}  // namespace vellara::testing
