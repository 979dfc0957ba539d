// Dial plans: the rule syntax, the digit-map file, the per-key completion check, the plans built
// from settings and the rewriting of a number at dial time.
//
// A plan is rules separated by "|", each `pattern` or `pattern:action`. Pattern elements take one
// character each: a literal, "x"/"X" (any key), "[set]" (singles and 'a-b' ranges); "." or ".T"
// at the end lets the number go on, "T" at the end makes it stop there.
//
// Parsers and matchers are pure functions over string_view: they never write into the plan text.
//
// Buffer limits, each handled the same way every time:
// - the converted digit map (8191), the VoIP and PSTN plans (255), the H.323 rules (127) and the
//   joined plans (8191) never end in a broken rule: when text does not fit, it is cut back to just
//   after its last "|" that fits, so the rule that did not fit and everything after it are dropped
//   (logged at level 2). A cut rule such as '0755xx' would accept wrong numbers. The conversion
//   of a digit map stops at the first line that does not fit; the H.323 rules stop at the first
//   rule that does not fit, so that a later rule never takes the place of a dropped one.
// - a digit-map file is read up to its first 4096 bytes and ends at its first NUL byte. Counts up
//   to 2^31-1 are accepted but never spelt out beyond the room left.
// - completion check: a rule longer than 127 characters is still matched, but its copy is not
//   stored; a full match of it clears `match_plan`, so dialling falls back to the whole plan instead
//   of a cut rule. A wildcard pattern longer than 127 characters is skipped, since the channel's
//   prefix fields could not hold it and a cut pattern accepts different numbers.
// - rewriting: an action longer than 255 characters or a pattern longer than 255 characters makes
//   the rule reject the number (a level 2 "FAILED" line); a rewritten number that would not fit the
//   caller's buffer is refused the same way and the number stays as keyed, since a cut number
//   dials somebody else. The next rule is then tried.
// - an unclosed "[" never matches (0 from every matcher); a "-" with no character after it inside a
//   set ('[5-]') is taken as the character "-".
//
// A number rule standing last without a "|" after it is compared like every other number rule, so
// a plan behaves the same with or without its closing "|".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <cstdint>

#include "util/text.hpp"

// What the completion check found so far for the digits a line collects: kept by the line
// between keys, cleared for each new number.
struct dial_match {
    ata::text<128> match_prefix;
    ata::text<128> match_rule;
    ata::text<128> match_plan;
    int32_t match_exact;
    void clear_match() {
        match_prefix.clear();
        match_rule.clear();
        match_plan.clear();
        match_exact = 0;
    }
};

using dial_plan_text = ata::text<8192>;  // a joined plan or the converted digit map
using line_plan_text = ata::text<256>;   // one line's VoIP or PSTN plan
using h323_rules_text = ata::text<128>;  // the H.323 stripping rules of a line

// Digit map ------------------------------------------------------------------------------------

// Reads "/tmp/digit_map" (under the path root) once at start-up into the process-wide map.
void load_digit_map();
// Converts digit-map file text into dial-plan text in out (replaced). Returns the length written.
int parse_dial_plan(std::string_view text, dial_plan_text& out);
// 1 when "USE_LOADED_DIGIT_MAP" is "1" and a digit map was loaded, else 0. Read at every call.
int use_load_digit_map();
// buf = the digit map immediately followed by plan, cut as above. Returns the length stored.
int get_digit_map(dial_plan_text& buf, std::string_view plan);
// The loaded digit map (empty when none) and the loaded flag.
std::string_view loaded_digit_map();
int digit_map_is_loaded();
// Forgets the loaded map (tests; the daemon loads once).
void reset_digit_map();

// Completion check -----------------------------------------------------------------------------

// 1 when the keyed digits have just completed the literal part that leads pattern's wildcards.
// Only the first 127 characters count. A set is read here as one decimal range '[lo-hi]', in
// either order; without a "-" inside it, or without its "]", the result is 0.
int matched_prefix(std::string_view pattern, std::string_view digits);
// Element matcher: 0 no match, 1 complete match, 2 open match ("." ".T" "T" endings).
int rule_pattern_match(std::string_view pattern, std::string_view digits);
// 1 when the pattern (text before the first ":") has no "x" and no "X".
int rule_without_wildcard(std::string_view rule);
// Per-key completion check on the line's VoIP (is_voip != 0) or PSTN plan, with the digit map
// after it when in use; line is the line index from 0. Updates the match record. 0: keep
// collecting; 1 or 2: dial now.
int match_dial_rule(dial_match* match, int32_t line, std::string_view digits, int is_voip);
// The same check over a given plan (what match_dial_rule does once the plan is built).
int match_dial_plan_rules(dial_match* match, std::string_view plan, std::string_view digits);

// Plans from settings --------------------------------------------------------------------------

// id is the line index from 0.
void get_voip_dial_plan(int32_t id, line_plan_text& buf);
void get_pstn_dial_plan(int32_t id, line_plan_text& buf);
// The line's VoIP (is_voip != 0) or PSTN plan, with the loaded digit map in front when it is in
// use, in plan (replaced).
void line_dial_plan(int32_t id, int is_voip, dial_plan_text& plan);
// Appends the line's H.323 rules to buf (nothing when there are none).
void get_default_dial_plan(int32_t id, h323_rules_text& buf);

// Rewriting at dial time -----------------------------------------------------------------------

// Runs number through plan (or through preferred alone when it is not empty) and rewrites it in
// place. -1: no rule accepted it (unchanged); 0: accepted, rewritten; 2: a star command (unchanged).
int dial_plan_matching(char* number, std::size_t number_size, std::string_view plan,
                       std::string_view preferred);
int dial_plan_matching(ata::text<128>& number, std::string_view plan, std::string_view preferred);

// Building blocks of the rewriting, for tests and the fuzzer.
// 1 when the pattern has none of "x", "X", "[".
int is_literal_rule(std::string_view pattern);
// 0 no match, 1 match (or "[" sets only used as a prefix), 2 open match.
int get_matching_prefix(std::string_view pattern, std::string_view number);
