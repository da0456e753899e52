//
// detail/thread_info_base.hpp
// ~~~~~~~~~~~~~~~~~~~~~~~~~~~
//
// Copyright (c) 2003-2022 Christopher M. Kohlhoff (chris at kohlhoff dot com)
//
// Distributed under the Boost Software License, Version 1.0. (See accompanying
// file LICENSE_1_0.txt or copy at http://www.boost.org/LICENSE_1_0.txt)
//

#ifndef BOOST_ASIO_DETAIL_THREAD_INFO_BASE_HPP
#define BOOST_ASIO_DETAIL_THREAD_INFO_BASE_HPP

#if defined(_MSC_VER) && (_MSC_VER >= 1200)
# pragma once
#endif // defined(_MSC_VER) && (_MSC_VER >= 1200)

#include <boost/asio/detail/config.hpp>
#include <climits>
#include <cstddef>
#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/noncopyable.hpp>

#if defined(BOOST_ASIO_HAS_STD_EXCEPTION_PTR) \
  && !defined(BOOST_ASIO_NO_EXCEPTIONS)
# include <exception>
# include <boost/asio/multiple_exceptions.hpp>
#endif // defined(BOOST_ASIO_HAS_STD_EXCEPTION_PTR)
       // && !defined(BOOST_ASIO_NO_EXCEPTIONS)

#include <boost/asio/detail/push_options.hpp>

namespace boost {
namespace asio {
namespace detail {

#ifndef BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE
# define BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE 2
#endif // BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE

class thread_info_base
  : private noncopyable
{
public:
  struct default_tag
  {
    enum
    {
      cache_size = BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE,
      begin_mem_index = 0,
      end_mem_index = cache_size
    };
  };

  struct awaitable_frame_tag
  {
    enum
    {
      cache_size = BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE,
      begin_mem_index = default_tag::end_mem_index,
      end_mem_index = begin_mem_index + cache_size
    };
  };

  struct executor_function_tag
  {
    enum
    {
      cache_size = BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE,
      begin_mem_index = awaitable_frame_tag::end_mem_index,
      end_mem_index = begin_mem_index + cache_size
    };
  };

  struct cancellation_signal_tag
  {
    enum
    {
      cache_size = BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE,
      begin_mem_index = executor_function_tag::end_mem_index,
      end_mem_index = begin_mem_index + cache_size
    };
  };

  struct parallel_group_tag
  {
    enum
    {
      cache_size = BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE,
      begin_mem_index = cancellation_signal_tag::end_mem_index,
      end_mem_index = begin_mem_index + cache_size
    };
  };

  enum { max_mem_index = parallel_group_tag::end_mem_index };

  // vorn: the recycling allocator keeps freed blocks in per-thread lists by size class
  // (multiples of class_bytes up to max_classes * class_bytes), whatever their purpose,
  // instead of Asio's few slots per purpose that a block of another size evicts. A request
  // nests a dozen coroutine frames of a few hundred bytes each; with the slots most of them
  // went to malloc and free on every request. Bounded per thread by max_per_class blocks
  // per class and max_cached_bytes in all. VORN_NO_BLOCK_CACHE (fuzzing builds) turns the
  // cache off so that every block is a fresh allocation the sanitizer can watch.
  thread_info_base()
#if defined(BOOST_ASIO_HAS_STD_EXCEPTION_PTR) \
  && !defined(BOOST_ASIO_NO_EXCEPTIONS)
    : has_pending_exception_(0)
#endif // defined(BOOST_ASIO_HAS_STD_EXCEPTION_PTR)
       // && !defined(BOOST_ASIO_NO_EXCEPTIONS)
  {
    for (int i = 0; i < max_classes; ++i)
    {
      free_[i] = 0;
      count_[i] = 0;
    }
    cached_bytes_ = 0;
  }

  ~thread_info_base()
  {
    for (int i = 0; i < max_classes; ++i)
    {
      while (free_block* b = free_[i])
      {
        free_[i] = b->next;
        aligned_delete(b);
      }
    }
  }

  static void* allocate(thread_info_base* this_thread,
      std::size_t size, std::size_t align = BOOST_ASIO_DEFAULT_ALIGN)
  {
    return allocate(default_tag(), this_thread, size, align);
  }

  static void deallocate(thread_info_base* this_thread,
      void* pointer, std::size_t size)
  {
    deallocate(default_tag(), this_thread, pointer, size);
  }

  template <typename Purpose>
  static void* allocate(Purpose, thread_info_base* this_thread,
      std::size_t size, std::size_t align = BOOST_ASIO_DEFAULT_ALIGN)
  {
    const std::size_t cls = size_class(size);
    if (cls == 0)
      return aligned_new(align, size);
#if !defined(VORN_NO_BLOCK_CACHE)
    if (this_thread && align <= BOOST_ASIO_DEFAULT_ALIGN)
    {
      if (free_block* b = this_thread->free_[cls - 1])
      {
        this_thread->free_[cls - 1] = b->next;
        --this_thread->count_[cls - 1];
        this_thread->cached_bytes_ -= cls * class_bytes;
        return b;
      }
    }
#endif // !defined(VORN_NO_BLOCK_CACHE)
    // Always the whole class, so that any block of the class may serve any size in it.
    return aligned_new(align < BOOST_ASIO_DEFAULT_ALIGN
        ? BOOST_ASIO_DEFAULT_ALIGN : align, cls * class_bytes);
  }

  template <typename Purpose>
  static void deallocate(Purpose, thread_info_base* this_thread,
      void* pointer, std::size_t size)
  {
#if !defined(VORN_NO_BLOCK_CACHE)
    const std::size_t cls = size_class(size);
    if (cls != 0 && this_thread
        && this_thread->count_[cls - 1] < max_per_class
        && this_thread->cached_bytes_ + cls * class_bytes <= max_cached_bytes)
    {
      free_block* b = static_cast<free_block*>(pointer);
      b->next = this_thread->free_[cls - 1];
      this_thread->free_[cls - 1] = b;
      ++this_thread->count_[cls - 1];
      this_thread->cached_bytes_ += cls * class_bytes;
      return;
    }
#else // !defined(VORN_NO_BLOCK_CACHE)
    (void)this_thread;
    (void)size;
#endif // !defined(VORN_NO_BLOCK_CACHE)
    aligned_delete(pointer);
  }

  void capture_current_exception()
  {
#if defined(BOOST_ASIO_HAS_STD_EXCEPTION_PTR) \
  && !defined(BOOST_ASIO_NO_EXCEPTIONS)
    switch (has_pending_exception_)
    {
    case 0:
      has_pending_exception_ = 1;
      pending_exception_ = std::current_exception();
      break;
    case 1:
      has_pending_exception_ = 2;
      pending_exception_ =
        std::make_exception_ptr<multiple_exceptions>(
            multiple_exceptions(pending_exception_));
      break;
    default:
      break;
    }
#endif // defined(BOOST_ASIO_HAS_STD_EXCEPTION_PTR)
       // && !defined(BOOST_ASIO_NO_EXCEPTIONS)
  }

  void rethrow_pending_exception()
  {
#if defined(BOOST_ASIO_HAS_STD_EXCEPTION_PTR) \
  && !defined(BOOST_ASIO_NO_EXCEPTIONS)
    if (has_pending_exception_ > 0)
    {
      has_pending_exception_ = 0;
      std::exception_ptr ex(
          BOOST_ASIO_MOVE_CAST(std::exception_ptr)(
            pending_exception_));
      std::rethrow_exception(ex);
    }
#endif // defined(BOOST_ASIO_HAS_STD_EXCEPTION_PTR)
       // && !defined(BOOST_ASIO_NO_EXCEPTIONS)
  }

private:
  enum
  {
    class_bytes = 64,
    max_classes = 32,        // blocks up to 2 KiB
    max_per_class = 256,
    max_cached_bytes = 1024 * 1024
  };
  struct free_block { free_block* next; };

  // 1-based size class, 0 for a block too large (or empty) to keep.
  static std::size_t size_class(std::size_t size)
  {
    const std::size_t cls = (size + class_bytes - 1) / class_bytes;
    return cls <= max_classes ? cls : 0;
  }

  free_block* free_[max_classes];
  unsigned short count_[max_classes];
  std::size_t cached_bytes_;

#if defined(BOOST_ASIO_HAS_STD_EXCEPTION_PTR) \
  && !defined(BOOST_ASIO_NO_EXCEPTIONS)
  int has_pending_exception_;
  std::exception_ptr pending_exception_;
#endif // defined(BOOST_ASIO_HAS_STD_EXCEPTION_PTR)
       // && !defined(BOOST_ASIO_NO_EXCEPTIONS)
};

} // namespace detail
} // namespace asio
} // namespace boost

#include <boost/asio/detail/pop_options.hpp>

#endif // BOOST_ASIO_DETAIL_THREAD_INFO_BASE_HPP
