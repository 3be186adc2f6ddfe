// The text readers of user input: the .env grammar, the shell-word splitter
// and the state record, that last one as `status`, `down` and `up` read it:
// from the state file of a state directory (read_state), then the check of
// its resolver backup. Each either parses or throws Error, never anything
// else; read from the file, a record is what decode_state makes of the same
// text; a record that decodes encodes back to the same record, and written
// with write_state it reads back the same.
#include <unistd.h>

#include "config/config.hpp"
#include "config/dotenv.hpp"
#include "core/error.hpp"
#include "core/file.hpp"
#include "fuzz_input.hpp"
#include "fuzz_tempdir.hpp"
#include "tunnel/state.hpp"

using namespace corvane;

namespace {

void state_record(const std::string& text) {
    const fuzz::TempDir tmp;
    const auto dir = tmp.path() / "state";
    std::filesystem::create_directories(dir);
    if (replace_file(state_file_path(dir), text, 0600) != 0) std::abort();
    std::optional<State> decoded;
    try {
        decoded = decode_state(text);
    } catch (const Error&) {
    }
    std::optional<State> read;
    try {
        read = read_state(dir);
        FUZZ_CHECK(read && "a state file that exists is read or refused");
    } catch (const Error&) {
    }
    FUZZ_CHECK(read.has_value() == decoded.has_value());
    if (!read) return;
    FUZZ_CHECK(*read == *decoded);
    FUZZ_CHECK(decode_state(encode_state(*read)) == *read);
    try {
        check_own_backup(*read, dir);
    } catch (const Error&) {
    }
    write_state(dir, *read);
    FUZZ_CHECK(read_state(dir) == read);
    remove_state_file(dir);
    FUZZ_CHECK(!read_state(dir));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the reader, so that one corpus serves all three.
    std::string text(fuzz::as_text(data + 1, size - 1));
    try {
        switch (data[0] % 3) {
        case 0: parse_dotenv(text); break;
        case 1: split_shell_words(text); break;
        case 2: state_record(text); break;
        }
    } catch (const Error&) {
    }
    return 0;
}
