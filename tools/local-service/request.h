// An HTTP request as the service reads it (Beast's), and Beast's text as the string_view the
// rest of the service takes.
#pragma once

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string_view>

namespace mwl {

using Request = boost::beast::http::request<boost::beast::http::string_body>;

inline std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

}  // namespace mwl
