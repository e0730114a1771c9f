// The small numbers by which the client names its icons, and the icon
// resources of the bundle they stand for. Uses: 0 the windows' class icon;
// 1 a program without an icon of its own; 2 logged out (also the windows'
// small icon); 4 logging in; 6 filtering; 7 filtering switched off; 3, 5
// and 6 the failure, pending and success marks of the connection wizard.
#pragma once

#include <filesystem>

inline constexpr int kIconKindClass = 0;
inline constexpr int kIconKindLoggedOut = 2;
inline constexpr int kIconKindLoggingIn = 4;
inline constexpr int kIconKindFiltering = 6;
inline constexpr int kIconKindFilteringOff = 7;

// The icon resource number of a kind; 0 for a kind that has none.
int IconIdForKind(int kind);
// The image file of the kind's icon in the current resource bundle; empty
// when there is none.
std::filesystem::path IconFileForKind(int kind);
