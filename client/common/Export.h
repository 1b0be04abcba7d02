// ZAMINFO_API marks what the shared library exports: the public classes and
// functions. Everything else is compiled with hidden visibility. The static
// library is made of the same objects, where the attribute changes nothing.
#pragma once

#define ZAMINFO_API __attribute__((visibility("default")))
