// Boost.JSON and Boost.URL built from their sources with the targets'
// instrumentation, so coverage reaches into the parsers.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
