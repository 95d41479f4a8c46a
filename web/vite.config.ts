import { defineConfig } from "vite";

// The bundle is served by the agent from its UI folder at the site root, so
// assets live under /assets/ with content hashes in their names. Nothing is
// fetched from elsewhere at run time: farms are often offline.
export default defineConfig({
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    outDir: process.env.VELKOR_UI_OUT || "dist",
    emptyOutDir: true,
    target: "es2020",
    assetsInlineLimit: 0,
    reportCompressedSize: false,
  },
  server: {
    // `npm run dev` next to a running agent: API and Socket.IO go to it.
    proxy: {
      "/api": process.env.VELKOR_AGENT_URL || "http://127.0.0.1:8080",
      "/socket.io": { target: process.env.VELKOR_AGENT_URL || "http://127.0.0.1:8080", ws: true },
    },
  },
  test: { include: ["tests/**/*.test.ts"] },
});
