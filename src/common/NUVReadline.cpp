// Loading of GNU readline for the prompt.
#include "NUVReadline.h"

#include "NUVLateLibrary.h"

namespace NUV {

namespace {

// Opens the library and looks up each member of CNUVReadline in it by name, for functions and
// variables alike.
CNUVReadline Load()
{
    // Kept open for the process: readline's state lives in it.
    void* library = OpenLateLibrary(NUV_READLINE_LIBRARY);
    // Value-initialized, so every pointer starts null before its lookup.
    CNUVReadline rl{};
// The member's name is passed as the symbol's name, so a new member must be spelled exactly as
// readline's symbol and be given its own NUV_FIND line.
#define NUV_FIND(entry) FindLateEntry(library, NUV_READLINE_LIBRARY, #entry, rl.entry)
    NUV_FIND(readline);
    NUV_FIND(using_history);
    NUV_FIND(add_history);
    NUV_FIND(read_history);
    NUV_FIND(write_history);
    NUV_FIND(clear_history);
    NUV_FIND(rl_free_line_state);
    NUV_FIND(rl_delete_text);
    NUV_FIND(rl_completion_matches);
    NUV_FIND(rl_instream);
    NUV_FIND(rl_readline_name);
    NUV_FIND(rl_event_hook);
    NUV_FIND(rl_attempted_completion_function);
    NUV_FIND(rl_completer_quote_characters);
    NUV_FIND(rl_attempted_completion_over);
    NUV_FIND(rl_completion_append_character);
    NUV_FIND(rl_line_buffer);
    NUV_FIND(rl_point);
    NUV_FIND(rl_end);
    NUV_FIND(rl_done);
#undef NUV_FIND
    return rl;
}

} // namespace

const CNUVReadline& Readline() { return LateEntries<CNUVReadline, Load>(); }

} // namespace NUV
