// The views of the main window, in sidebar order. The native side opens one with the event
// "shell-go" {route, item}; a route it does not know opens Home.
export interface RouteInfo {
  id: string;
  title: string;
}

export const ROUTES: RouteInfo[] = [
  { id: "home", title: "Home" },
  { id: "dictation", title: "Dictation" },
  { id: "recordings", title: "Recordings" },
  { id: "screenshots", title: "Screenshots" },
  { id: "clipboard", title: "Clipboard" },
  { id: "vocabulary", title: "Vocabulary" },
  { id: "models", title: "Speech models" },
  { id: "settings", title: "Settings" },
  { id: "feedback", title: "Send feedback" },
  { id: "help", title: "Help" },
];

// A view of the main page asks for another view with this window event, its detail the route.
export const GO_EVENT = "pravik-go";

// A navigation target {route: "settings", item: "feedback"} opens the Send feedback view.
export function resolveTarget(route: unknown, item: unknown): string {
  return route === "settings" && item === "feedback" ? "feedback" : resolveRoute(route);
}

export function resolveRoute(route: unknown): string {
  return typeof route === "string" && ROUTES.some((r) => r.id === route) ? route : "home";
}
