// The text readers of user input: the .env grammar, the shell-word splitter
// and the state record. Each either parses or throws Error, never anything
// else; a state record that decodes encodes back to the same record.
#include "config/config.hpp"
#include "config/dotenv.hpp"
#include "core/error.hpp"
#include "fuzz_input.hpp"
#include "tunnel/state.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the reader, so that one corpus serves all three.
    std::string text(fuzz::as_text(data + 1, size - 1));
    try {
        switch (data[0] % 3) {
        case 0: parse_dotenv(text); break;
        case 1: split_shell_words(text); break;
        case 2: {
            State s = decode_state(text);
            State again = decode_state(encode_state(s));
            FUZZ_CHECK(again == s);
            break;
        }
        }
    } catch (const Error&) {
    }
    return 0;
}
