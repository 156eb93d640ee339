// The system's list of texts: the type of every multi-valued argument of its
// interfaces. Order is kept and duplicates are allowed.
#pragma once

#include <list>
#include <string>

typedef std::list<std::string> nuv_string_list;
