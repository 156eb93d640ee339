// The record by which the core and every module identify each other. Its
// layout is shared with modules built separately: never reorder it.
#pragma once

#include <cstdint>

namespace NUV {

// Version 1.7.37 written as the bytes 0x01, 0x07 and 0x25.
constexpr std::uint32_t NUV_API_VERSION = 0x10725;
// The version text of the core and of every module record.
inline constexpr char NUV_MODULE_VERSION[] = "1.7.37";

// Kinds of module; 0 is the host, the core's own record.
enum NUVModuleKind : std::uint32_t {
    mkHost = 0,
    mkInterface = 1,
    mkConfigurator = 2,
    mkPlugin = 3,
};

// Standard layout, no constructors: modules fill it as static data.
struct NUVModuleInfo {
    std::uint32_t api_version;
    const char* name;
    const char* version;
    std::uint32_t kind;
    const char* description; // translated in the module's own text domain
};

} // namespace NUV
