// Made by: /usr/bin/python3 tools/design_hpvirt_tables.py (from the MIT KEMAR head; do not edit)
#pragma once

// The KEMAR head's level difference between the ears (near over far, white noise from 500 to
// 4000 Hz) for a source at ear level.
namespace zet::test {

inline constexpr double kemar_30deg_ear_difference_db = 7.748;
inline constexpr double kemar_110deg_ear_difference_db = 14.463;

}  // namespace zet::test
