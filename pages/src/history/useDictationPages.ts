// The dictation history's work with the native side: its pages, read from the newest and further
// as the list's end comes into sight or a routed dictation is not in yet; the settings, for the
// first-use hint; the history's changes; and the screenshots of dictations that hold them.
import { useCallback, useEffect, useRef, type Dispatch } from "react";
import { commands, events } from "../bridge/commands";
import { useCommand, useEvent } from "../bridge/hooks";
import { dataOf } from "../bridge/invoke";
import { errorText } from "../app/text";
import { PAGE_SIZE, hasScreenshotMarker, shouldKeepLoading, type DictationAction, type DictationState } from "./logic";

export function useDictationPages(state: DictationState, dispatch: Dispatch<DictationAction>, item: string | null) {
  const { entries, hasMore, loading, search, filter, wantedId } = state;
  const loadingRef = useRef(false);
  const askedStories = useRef(new Set<string>());
  const endRef = useRef<HTMLDivElement>(null);

  const load = useCallback(async (cursor: number | null) => {
    if (loadingRef.current) return;
    loadingRef.current = true;
    dispatch({ type: "loading", on: true });
    try {
      const r = await commands.getHistoryEntries(cursor, PAGE_SIZE);
      if (r.status !== "ok") throw new Error(r.error);
      dispatch({ type: "page", first: cursor === null, entries: r.data.entries, hasMore: r.data.has_more });
    } catch {
      dispatch({ type: "page-failed", first: cursor === null });
    } finally {
      loadingRef.current = false;
      dispatch({ type: "loading", on: false });
    }
  }, [dispatch]);

  const loadMore = useCallback(() => {
    const last = entries[entries.length - 1];
    if (hasMore && last) void load(last.id);
  }, [entries, hasMore, load]);

  useEffect(() => {
    void load(null);
  }, [load]);
  const settings = useCommand(
    () =>
      dataOf(commands.getAppSettings()).catch((e: unknown) => {
        console.error("Could not read the settings:", errorText(e));
        throw e;
      }),
    [],
  ).data;
  useEffect(() => {
    if (settings) dispatch({ type: "settings", settings });
  }, [settings, dispatch]);

  useEvent(events.historyUpdatePayload, (payload) => dispatch({ type: "history", payload }));

  // A route with an item opens that dictation: search and filter are cleared, pages load until it is in.
  useEffect(() => {
    const id = item !== null && /^\d+$/.test(item) ? Number(item) : null;
    if (id === null) return;
    dispatch({ type: "open", id });
  }, [item, dispatch]);

  useEffect(() => {
    if (shouldKeepLoading({ hasMore, loading, search, filter, wantedId, loaded: entries })) loadMore();
  }, [hasMore, loading, search, filter, wantedId, entries, loadMore]);

  useEffect(() => {
    const end = endRef.current;
    if (!end || !hasMore) return;
    const seen = new IntersectionObserver((items) => {
      if (items.some((i) => i.isIntersecting)) loadMore();
    });
    seen.observe(end);
    return () => seen.disconnect();
  }, [hasMore, loadMore]);

  // Stories of dictations with screenshot markers, each file asked once while the view lives.
  useEffect(() => {
    const names = entries
      .filter((e) => hasScreenshotMarker(e.transcription_text) && !askedStories.current.has(e.file_name))
      .map((e) => e.file_name);
    if (names.length === 0) return;
    names.forEach((n) => askedStories.current.add(n));
    commands
      .getStories(names)
      .then((found) => dispatch({ type: "stories", found }))
      .catch(() => {});
  }, [entries, dispatch]);

  return { load, endRef };
}
