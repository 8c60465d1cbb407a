// The page build. Each page of the application is one HTML entry; its output keys (the file paths
// under the build folder) are the keys of the native asset table.
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

export default defineConfig({
  plugins: [react()],
  base: "/",
  clearScreen: false,
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    // Scripts stay external files so that the content-security policy can name each by its hash.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: {
        main: "index.html",
        overlay: "src/overlay/index.html",
        clipboard: "src/brindlewave/clipboard/index.html",
        editor: "src/brindlewave/capture/editor/index.html",
        large: "src/brindlewave/capture/large/index.html",
        video: "src/brindlewave/capture/video/index.html",
        studio: "src/brindlewave/capture/video/studio/index.html",
      },
    },
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts"],
  },
});
