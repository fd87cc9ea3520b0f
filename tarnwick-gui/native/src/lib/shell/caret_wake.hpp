#pragma once
// The page's resting caret and the keyboard: while the page says its text
// field rests (bridge caretRests), the next key waits here until the page has
// given the field its focus back, so that the engine routes it, and those
// after it, through GTK's input method as keys for a focused field.

#include <webkit2/webkit2.h>

namespace tarnwick_gui::shell {

// Registers the caret handler on `content` and watches the keys of `view`;
// lives as long as the view.
void watch_caret_rest(WebKitWebView* view, WebKitUserContentManager* content);

}  // namespace tarnwick_gui::shell
