// GNU readline, loaded into the process when a prompt first needs it.
#pragma once

#include <readline/history.h>
#include <readline/readline.h>

namespace NUV {

// The prompt's entry points into readline, found in the library opened on
// first use: a process that never prompts (a login through the PAM module,
// the daemon) does not load it and the terminal library it needs. The
// declarations of readline's headers give the types; nothing here refers
// to its symbols at link time.
struct CNUVReadline {
    decltype(&::readline) readline;
    decltype(&::using_history) using_history;
    decltype(&::add_history) add_history;
    decltype(&::read_history) read_history;
    decltype(&::write_history) write_history;
    decltype(&::clear_history) clear_history;
    decltype(&::rl_free_line_state) rl_free_line_state;
    decltype(&::rl_delete_text) rl_delete_text;
    decltype(&::rl_completion_matches) rl_completion_matches;

    // readline's variables, by address.
    decltype(&::rl_instream) rl_instream;
    decltype(&::rl_readline_name) rl_readline_name;
    decltype(&::rl_event_hook) rl_event_hook;
    decltype(&::rl_attempted_completion_function) rl_attempted_completion_function;
    decltype(&::rl_completer_quote_characters) rl_completer_quote_characters;
    decltype(&::rl_attempted_completion_over) rl_attempted_completion_over;
    decltype(&::rl_completion_append_character) rl_completion_append_character;
    decltype(&::rl_line_buffer) rl_line_buffer;
    decltype(&::rl_point) rl_point;
    decltype(&::rl_end) rl_end;
    decltype(&::rl_done) rl_done;
};

// Loads the library on the first call and keeps it for the process; throws
// ENUVError "Failed to load library '%s':%s." when it cannot be loaded or
// lacks one of the entry points. Safe to call from several threads.
const CNUVReadline& Readline();

} // namespace NUV
