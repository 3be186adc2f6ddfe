// Word splitting in the manner of a POSIX shell, without any expansion.
#include "config/config.hpp"
#include "core/error.hpp"

namespace corvane {

std::vector<std::string> split_shell_words(const std::string& text) {
    enum class S { delimiter, backslash, unquoted, unquoted_backslash, single, dbl, dbl_backslash, comment };
    std::vector<std::string> words;
    std::string word;
    S s = S::delimiter;
    auto is_sep = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
    auto end_word = [&] {
        words.push_back(std::move(word));
        word.clear();
    };

    for (size_t i = 0;; ++i) {
        bool end = i == text.size();
        char c = end ? '\0' : text[i];
        switch (s) {
            case S::delimiter:
                if (end) return words;
                if (c == '\'') s = S::single;
                else if (c == '"') s = S::dbl;
                else if (c == '\\') s = S::backslash;
                else if (is_sep(c)) s = S::delimiter;
                else if (c == '#') s = S::comment;
                else word += c, s = S::unquoted;
                break;
            case S::backslash:  // a backslash where a word would start
                if (end) {
                    word += '\\';
                    end_word();
                    return words;
                }
                if (c == '\n') s = S::delimiter;
                else word += c, s = S::unquoted;
                break;
            case S::unquoted:
                if (end) {
                    end_word();
                    return words;
                }
                if (c == '\'') s = S::single;
                else if (c == '"') s = S::dbl;
                else if (c == '\\') s = S::unquoted_backslash;
                else if (is_sep(c)) end_word(), s = S::delimiter;
                else word += c;
                break;
            case S::unquoted_backslash:
                if (end) {
                    word += '\\';
                    end_word();
                    return words;
                }
                if (c != '\n') word += c;
                s = S::unquoted;
                break;
            case S::single:
                if (end) throw Error("missing closing quote");
                if (c == '\'') s = S::unquoted;
                else word += c;
                break;
            case S::dbl:
                if (end) throw Error("missing closing quote");
                if (c == '"') s = S::unquoted;
                else if (c == '\\') s = S::dbl_backslash;
                else word += c;
                break;
            case S::dbl_backslash:
                if (end) throw Error("missing closing quote");
                if (c == '$' || c == '`' || c == '"' || c == '\\') word += c;
                else if (c != '\n') word += '\\', word += c;
                s = S::dbl;
                break;
            case S::comment:
                if (end) return words;
                if (c == '\n') s = S::delimiter;
                break;
        }
    }
}

}  // namespace corvane
