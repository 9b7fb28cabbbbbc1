// The tables the X11 figures print: the cost of the floor and of palcycle while cycling, round
// by round and thread by thread, each turn's counts, and the start and end of the program.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "cycling_turn.h"
#include "first_picture.h"
#include "key_runs.h"
#include "process_stats.h"

namespace figures {

// The turns of one contender, added up.
struct totals {
    double seconds = 0;
    std::map<std::string, thread_stats> program_threads;
    std::map<std::string, thread_stats> server_threads;
    thread_stats program;
    thread_stats server;
};
totals add_up(const std::vector<turn> &turns);

// The program's and the X server's processor time together, in per cent of one core.
double whole_cost(const totals &t);

void print_cost_table(const totals &floor, const totals &palcycle);
// The same sums for each round on its own, to show how far the machine moves them.
void print_rounds(const std::vector<turn> &floor_turns, const std::vector<turn> &palcycle_turns);
void print_thread_table(const totals &floor, const totals &palcycle);
// Each turn's counts; true when every palcycle turn of at least 20 s has as many rotations and
// presentations as vblanks, with no vblank waited for without a new picture.
bool print_turn_table(const std::vector<turn> &floor_turns,
                      const std::vector<turn> &palcycle_turns);
void print_key_table(const std::vector<key_run> &runs);

// The first pictures read back on one server.
struct first_picture_server {
    std::string name;
    std::vector<first_picture_times> runs;
};
// What led up to each first picture, and when it was read back, server by server.
void print_first_picture_table(const std::vector<first_picture_server> &servers);

}  // namespace figures
