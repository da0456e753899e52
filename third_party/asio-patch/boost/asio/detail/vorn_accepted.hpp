//
// detail/vorn_accepted.hpp
// ~~~~~~~~~~~~~~~~~~~~~~~~
//
// vorn: not an Asio header. Distributed under the Boost Software License, Version 1.0. (See
// accompanying file LICENSE_1_0.txt or copy at http://www.boost.org/LICENSE_1_0.txt)
//
// Set while an accept operation hands its new socket to the peer object: the descriptor is
// fresh from accept4 (non-blocking, close-on-exec, never duplicated), so the socket's state
// says so and neither an ioctl(FIONBIO) before its first operation nor an epoll_ctl(DEL)
// before its close is needed.

#ifndef BOOST_ASIO_DETAIL_VORN_ACCEPTED_HPP
#define BOOST_ASIO_DETAIL_VORN_ACCEPTED_HPP

namespace boost {
namespace asio {
namespace detail {

inline bool& vorn_assigning_accepted()
{
  static thread_local bool assigning = false;
  return assigning;
}

} // namespace detail
} // namespace asio
} // namespace boost

#endif // BOOST_ASIO_DETAIL_VORN_ACCEPTED_HPP
