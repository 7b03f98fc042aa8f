// Settings the widget gives its own web processes through the environment, and
// opening a link in the user's browser without them.
//
// WebKit's processes take their tuning from the environment they inherit; the
// programs the widget starts for the user (the browser for a link) must not:
// they get the environment the widget was started with.
#pragma once

// Sets name=value for this process and the web processes it starts, unless the
// user set name already (a value the user set stays, and reaches every child).
void SetWidgetOnlyEnv(const char* name, const char* value);

// Opens uri with the desktop's default handler (the browser for web links); the
// launcher takes it as one argument, no shell sees it. Failures are silent.
void OpenUri(const char* uri);
