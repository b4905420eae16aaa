// A request the conversion cannot carry out as asked: pages that name
// nothing, a pattern that gives two pages one name, a name that tells no
// output format. pcxtool reports it as a mistake in the command line, pcxdoc
// as PCXDOC_BAD_REQUEST.
#ifndef PCXHOST_REQUEST_ERROR_H
#define PCXHOST_REQUEST_ERROR_H

#include <stdexcept>

namespace pcxhost {

class RequestError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
};

}  // namespace pcxhost

#endif  // PCXHOST_REQUEST_ERROR_H
