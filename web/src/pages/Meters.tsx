import { Page } from "../components/ui";
import { t } from "../i18n";

export function Meters() {
  return <Page title={t("common.navMeters")}>{null}</Page>;
}
