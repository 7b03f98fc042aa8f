// The median of subsystems 3 and 4: the middle value of a sorted copy; an even
// count gives the mean of the two middle values; an empty list gives 0. One copy
// for the whole program.
#pragma once

#include <vector>

namespace lineest {

double median(std::vector<double> values);

// A strict weak order on doubles even with NaN present (NaN sorts last), so no
// input can break a sort or a selection. The one copy for every sorter.
bool nan_last_less(double a, double b);

}  // namespace lineest
