// The error view's words, shared by the banner (the sentence), the live region that announces it
// and the details below (the native text and its cause).
import { computed, inject } from 'vue'
import { useI18n } from 'vue-i18n'
import { failureSentence, hostOf, manualDownloadAddress } from '../logic/failure.js'
import { configValue } from '../logic/config.js'
import { documentLanguage } from '../logic/locale.js'

export function useErrorText() {
  const installer = inject('installer')
  const appInfo = inject('appInfo')
  const translate = inject('translate')
  const { t, locale } = useI18n()
  const state = installer.state

  const sentence = computed(() =>
    failureSentence(state.failure, {
      t,
      locale: documentLanguage(locale.value).lang,
      appName: String(configValue(appInfo, 'name') ?? ''),
      fallbackHost: hostOf(configValue(appInfo, 'feedURL')),
    }),
  )
  // Without a known kind the native text is all there is, shown as before.
  const headline = computed(() => sentence.value ?? translate(state.message))
  const detail = computed(() => state.failure?.detail ?? '')
  // A way out offered in every failure: the application's own archive, else the product's support page.
  const manualUrl = computed(() =>
    manualDownloadAddress(state.failure, { initAppUrl: state.initAppUrl, supportUrl: configValue(appInfo, 'supportURL') }) ?? '',
  )
  const hasDetails = computed(() => Boolean((sentence.value && state.message) || detail.value || state.logPath || manualUrl.value))
  return { state, headline, detail, hasDetails, manualUrl }
}
