// Boost.JSON and Boost.URL compiled from their headers, where no compiled Boost is at hand for
// the target (the Windows build, the builds with Zig).
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
