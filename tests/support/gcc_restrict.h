#pragma once
// GCC 12 at -O2 and above reports string concatenations ("a" + a string)
// as overlapping copies of impossible sizes (-Wrestrict), a known false
// positive of its inlining. Included after the other headers by the test
// files where it shows: it holds for the rest of that file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
