// The median of subsystems 3 and 4: the middle value of a sorted copy; an even
// count gives the mean of the two middle values; an empty list gives 0. One copy
// for the whole program.
#pragma once

#include <vector>

namespace lineest {

double median(std::vector<double> values);

}  // namespace lineest
