// Boost.JSON and Boost.URL compiled into the Windows build, which has no
// separately built Boost libraries.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
