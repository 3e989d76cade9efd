// SPDX-License-Identifier: BSD-2-Clause
#include "control/sock_exception.h"

#include <new>

#include "platform/platform.h"

namespace orvane {

const char* CSockException::GetErrorText() const {
  return SockErrorText(m_nErrorCode);
}

void ThrowSockException(Platform& platform) {
  const std::int32_t code = platform.WSAGetLastError();
  throw new (std::nothrow) CSockException(code);
}

}  // namespace orvane
