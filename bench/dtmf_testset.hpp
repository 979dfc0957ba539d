// One test set for every DTMF detector, made with spandsp's tone generator and noise source (not
// our own), passed through A-law as the board receives it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct trial {
    std::string category;  // timing, frequency, twist, level, noise, talk-off
    std::string name;      // the case, e.g. "40 ms" or "row +1.5 %"
    std::string expect;    // keys a compliant detector reports ("" = none)
    std::vector<int16_t> samples;
};

// Every trial of the set. Talk-off material is spoken by espeak-ng through sox when both are
// installed (speech), and synthesised here (music-like chords); the notes say what was used.
std::vector<trial> make_testset(std::vector<std::string>& notes);

// Linear samples through A-law and back, as the device delivers them.
std::vector<int16_t> via_alaw(const std::vector<int16_t>& in);

}  // namespace bench
