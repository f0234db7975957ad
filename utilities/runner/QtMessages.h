#pragma once

namespace Tabrix::Kivutilities {

// Qt's own messages are for developers (standard error may carry a program's result): they go
// to standard error only when KIV_DEBUG asks for debug output, except the reason why Qt is about
// to end the process. Installed before the Qt application is made.
void routeQtMessages();

} // namespace Tabrix::Kivutilities
