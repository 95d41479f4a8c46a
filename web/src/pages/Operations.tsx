import { Page } from "../components/ui";
import { t } from "../i18n";

export function Operations() {
  return <Page title={t("common.navOperations")}>{null}</Page>;
}
