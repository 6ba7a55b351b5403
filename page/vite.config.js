import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import { kestrelProduct } from './scripts/product-plugin.js'

export default defineConfig({
  base: '/',
  plugins: [vue(), kestrelProduct()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    rollupOptions: {
      input: {
        index: 'index.html',
        trace: 'trace.html',
      },
    },
  },
  test: {
    include: ['tests/unit/**/*.test.js'],
    environment: 'node',
  },
})
