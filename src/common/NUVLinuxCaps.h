// Linux capabilities of the calling thread.
#pragma once

#include <sys/capability.h>

#include <initializer_list>
#include <list>
#include <string>

namespace NUV {

// Bits of the `sets` masks.
constexpr unsigned int lcEffective = 0x1;
constexpr unsigned int lcPermitted = 0x2;
constexpr unsigned int lcInheritable = 0x4;

// The names of capabilities 0 to 28; the list is emptied first.
void EnumerateLinuxCaps(std::list<std::string>& names);
// 1 shifted by the capability's number.
unsigned int LinuxCapByName(const std::string& name);
// Raises (CAP_SET) or drops (CAP_CLEAR) one capability in each set of the
// mask, applying each set at once. Every set is tried; a failure is thrown
// afterwards with the last failure's message, and nothing is rolled back.
void LinuxCapMod(int cap, unsigned int sets, cap_flag_value_t value);
// Empties whole sets, in the same manner.
void LinuxCapsClear(unsigned int sets);
// In one change: the effective and permitted sets keep only those of the
// listed capabilities that they hold, and the inheritable set is emptied.
void LinuxCapsKeepOnly(std::initializer_list<int> caps);

} // namespace NUV
