import { defineConfig, createLogger } from 'vite'
import vue from '@vitejs/plugin-vue'
import { kestrelProduct } from './scripts/product-plugin.js'

// The font faces are copied to /font/ by the product plugin after the CSS is processed, so
// Vite cannot see them while it checks url(); say nothing about those two.
const logger = createLogger()
for (const level of ['warn', 'warnOnce']) {
  const original = logger[level].bind(logger)
  logger[level] = (msg, options) => {
    if (/\/font\/Nunito Sans-Bold\d+\.ttf/.test(msg) && msg.includes("didn't resolve at build time")) return
    original(msg, options)
  }
}

export default defineConfig({
  base: '/',
  customLogger: logger,
  plugins: [vue(), kestrelProduct()],
  resolve: {
    // Messages go through our own small compiler, so vue-i18n's message compiler is not shipped.
    alias: { 'vue-i18n': 'vue-i18n/dist/vue-i18n.runtime.esm-bundler.js' },
  },
  define: {
    __VUE_I18N_FULL_INSTALL__: false,
    __VUE_I18N_LEGACY_API__: false,
    __INTLIFY_PROD_DEVTOOLS__: false,
    __VUE_OPTIONS_API__: false,
    __VUE_PROD_DEVTOOLS__: false,
    __VUE_PROD_HYDRATION_MISMATCH_DETAILS__: false,
  },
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
    // vue-i18n announces our own message compiler on every instance in development builds.
    onConsoleLog: (log) => !log.includes('Custom Message Compiler'),
  },
})
