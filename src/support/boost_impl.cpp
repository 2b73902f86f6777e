// The compiled parts of Boost.JSON and Boost.URL, built once here so that
// the program links no Boost library.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
