// hints.cpp: a second look at the image file after a report, field by field
// as the loader splits it, for the mistakes that leave cells holding 0.

#include "image/hints.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "image/image.hpp"

namespace {

// Turns the bytes of an input text into one line of advice, or an empty string. inputFileHint maps
// a file and hands its bytes to inputHint, which has diagnoseInput trim and walk them, then words
// the findings, most basic first: empty, blank, byte-order mark, fields that are not numbers. For
// that last case quoted shows the first such field and likelyCause suggests how it came about. The
// diagnosis holds a view into the caller's bytes, so they must stay in place until the line is
// built.
constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

// The field as it may be shown on one line: quoted, at most `shown` bytes
// of it, every byte that is not printable ASCII escaped.
std::string quoted(std::string_view field) {
    // The limit counts bytes of the field, not of the output: 20 unprintable bytes become 80
    // characters.
    constexpr std::size_t shown = 20;
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (std::size_t k = 0; k < field.size() && k < shown; ++k) {
        // Unsigned, so that both indexes into hex stay within 0 to 15 for bytes from 0x80 up.
        const unsigned char c = static_cast<unsigned char>(field[k]);
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            if (c < 0x20 || c >= 0x7F) {
                out += "\\x";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += char(c);
            }
        }
    }
    out += '"';
    if (field.size() > shown) out += "...";
    return out;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Why a field that is not a number may have come about, when it shows: in
// a field of text (printable ASCII, blanks and line breaks), not in binary.
std::string_view likelyCause(std::string_view field, std::size_t index, std::size_t fields) {
    // Bytes from 0x80 up fail this test whether char is signed (below ' ') or not (above '~').
    for (const char c : field)
        if ((c < ' ' || c > '~') && c != '\t' && c != '\n' && c != '\r') return {};
    if (field.empty()) {
        if (index == 0) return "a comma at the start makes an empty field";
        if (index + 1 == fields) return "a comma at the end makes an empty field";
        return "two commas in a row make an empty field";
    }
    // Tested before the blanks, so a field with both, such as "1 \n2", is put down to the line
    // break.
    if (field.find_first_of("\r\n") != std::string_view::npos)
        return "a line break separates nothing: numbers are separated by commas";
    // The text was trimmed, so the first field cannot begin with a blank nor the last one end with
    // one: there is a comma on that side.
    if (isBlank(field.front())) return "a blank after a comma belongs to the next field";
    if (isBlank(field.back())) return "a blank before a comma belongs to the field";
    if (field.find_first_of(" \t") != std::string_view::npos)
        return "a blank separates nothing: numbers are separated by commas";
    return {};
}

}  // namespace

InputDiagnosis diagnoseInput(std::string_view bytes) {
    InputDiagnosis d;
    d.bytes = bytes.size();
    const std::string_view text = trim(bytes);
    d.blank = text.empty();
    // U+FEFF is not white space to trim, so the mark survives as part of the first field, which
    // then counts as no number.
    d.byteOrderMark = text.starts_with(byteOrderMark);
    const char* p = text.data();
    const char* const end = p + text.size();
    for (;;) {
        const char* const start = p;
        if (p < end && (*p == '+' || *p == '-')) ++p;
        // Bytes below '0' wrap to huge unsigned values, so one comparison rejects both sides.
        // Length is not checked: digits too many for a word still count as a number.
        const char* const digits = p;
        while (p < end && unsigned(static_cast<unsigned char>(*p)) - '0' < 10) ++p;
        if (p == digits || (p < end && *p != ',')) {
            // fields is not yet incremented, so it is this field's index from 0: in "1,x2,3" the
            // first bad field has index 1 and text "x2".
            if (d.notNumbers++ == 0) d.firstNotNumber = d.fields;
            const void* comma = p < end ? std::memchr(p, ',', std::size_t(end - p)) : nullptr;
            p = comma ? static_cast<const char*>(comma) : end;
            if (d.notNumbers == 1) d.firstText = std::string_view(start, std::size_t(p - start));
        }
        ++d.fields;
        if (p == end) return d;
        ++p;  // the comma
    }
}

std::string inputHint(std::string_view bytes, std::string_view name) {
    const InputDiagnosis d = diagnoseInput(bytes);
    const std::string file(name);
    // Empty and blank texts also count one empty field as no number, so both must return before
    // the general wording below.
    if (d.bytes == 0) return "hint: " + file + " is empty, so the image is one cell holding 0";
    if (d.blank) return "hint: " + file + " holds only white space, so the image is one cell holding 0";
    if (d.byteOrderMark) {
        std::string hint = "hint: " + file + " begins with a byte-order mark, which makes field 1 no number (read as " +
                           std::to_string(parseWord(d.firstText)) + ")";
        // The marked field is itself among notNumbers, hence 2 for one more.
        if (d.notNumbers == 2) hint += "; 1 more field is not a number";
        if (d.notNumbers > 2) hint += "; " + std::to_string(d.notNumbers - 1) + " more fields are not numbers";
        return hint;
    }
    if (d.notNumbers == 0) return {};
    const std::string where = "field " + std::to_string(d.firstNotNumber + 1) + " (address " +
                              std::to_string(d.firstNotNumber) + ")";
    // The value is computed, not assumed to be 0: twenty nines followed by a letter are clamped to
    // the largest word.
    const std::string holds = quoted(d.firstText) + ", read as " + std::to_string(parseWord(d.firstText));
    std::string hint = "hint: ";
    if (d.fields == 1)
        hint += "the one field of " + file + " is not a number: it holds " + holds;
    else if (d.notNumbers == 1)
        hint += "1 of the " + std::to_string(d.fields) + " fields of " + file + " is not a number: " + where +
                " holds " + holds;
    else
        hint += std::to_string(d.notNumbers) + " of the " + std::to_string(d.fields) + " fields of " + file +
                " are not numbers; the first, " + where + ", holds " + holds;
    if (const std::string_view cause = likelyCause(d.firstText, d.firstNotNumber, d.fields); !cause.empty()) {
        hint += "; ";
        hint += cause;
    }
    return hint;
}

std::string inputFileHint(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return {};
    }
    const std::size_t size = std::size_t(info.st_size);
    // mmap refuses a length of 0, so an empty file takes this way round.
    if (size == 0) {
        close(fd);
        return inputHint({}, path);
    }
    void* at = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    // The mapping outlives the descriptor.
    close(fd);
    if (at == MAP_FAILED) return {};
    madvise(at, size, MADV_SEQUENTIAL);
    std::string hint = inputHint(std::string_view(static_cast<const char*>(at), size), path);
    // The hint owns its characters, so the bytes can go now.
    munmap(at, size);
    return hint;
}
