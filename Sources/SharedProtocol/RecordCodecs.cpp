// The JSON codec of every record of the contract and the library model,
// compiled once here (YORV_RECORD in each record's header says so).
#include "YorvJSON.hpp"

#include "YorvAttachWait.hpp"
#include "YorvBackup.hpp"
#include "YorvEmbed.hpp"
#include "YorvEndQuery.hpp"
#include "YorvEntities.hpp"
#include "YorvLibraryConfig.hpp"
#include "YorvLibraryFacts.hpp"
#include "YorvLibraryReport.hpp"
#include "YorvMCPClient.hpp"
#include "YorvMigrationOutcome.hpp"
#include "YorvMigrationPlan.hpp"
#include "YorvPostgresDiagnosis.hpp"
#include "YorvProviderStatus.hpp"
#include "YorvRequest.hpp"
#include "YorvResponse.hpp"
#include "YorvRoles.hpp"
#include "YorvSelfTestHome.hpp"
#include "YorvSources.hpp"
#include "YorvStamp.hpp"
#include "YorvStatus.hpp"
#include "YorvUpdateHold.hpp"
#include "YorvUpgradePolicy.hpp"

// Each line explicitly instantiates six functions for one record: readRecord, writeRecord, toJson,
// fromJson, encode and decode. The bodies come from YorvJSON.hpp and the fields from the record's
// header, so both must be included above. YORV_RECORD in that header declares the same six as
// extern templates, which stops other files from instantiating them implicitly; a record declared
// there but absent here fails at link time once its codec is used. A record may be listed only
// once, since a second explicit instantiation is an error. The lines stay at global scope, and the
// macro brings its own semicolons. Their order has no effect.
YORV_RECORD_CODEC(yorv::YorvAttachWait)
YORV_RECORD_CODEC(yorv::YorvBackupLock)
YORV_RECORD_CODEC(yorv::YorvBackupProgress)
YORV_RECORD_CODEC(yorv::YorvBackupRecord)
YORV_RECORD_CODEC(yorv::YorvBackupRun)
YORV_RECORD_CODEC(yorv::YorvBackupStatus)
YORV_RECORD_CODEC(yorv::YorvDiscoveredRoot)
YORV_RECORD_CODEC(yorv::YorvEmbedBatches)
YORV_RECORD_CODEC(yorv::YorvEmbedEstimate)
YORV_RECORD_CODEC(yorv::YorvEmbedPass)
YORV_RECORD_CODEC(yorv::YorvEmbedReport)
YORV_RECORD_CODEC(yorv::YorvEmbedRows)
YORV_RECORD_CODEC(yorv::YorvEndQuery)
YORV_RECORD_CODEC(yorv::YorvEndQueryRequest)
YORV_RECORD_CODEC(yorv::YorvEntitiesReport)
YORV_RECORD_CODEC(yorv::YorvFailedBackup)
YORV_RECORD_CODEC(yorv::YorvHoldRequest)
YORV_RECORD_CODEC(yorv::YorvLane)
YORV_RECORD_CODEC(yorv::YorvLibraryConfig)
YORV_RECORD_CODEC(yorv::YorvLibraryExport)
YORV_RECORD_CODEC(yorv::YorvLibraryFacts)
YORV_RECORD_CODEC(yorv::YorvLibraryProposal)
YORV_RECORD_CODEC(yorv::YorvLibraryReport)
YORV_RECORD_CODEC(yorv::YorvLibraryUpgrade)
YORV_RECORD_CODEC(yorv::YorvMCPClientStatus)
YORV_RECORD_CODEC(yorv::YorvMCPConnection)
YORV_RECORD_CODEC(yorv::YorvMigrateRequest)
YORV_RECORD_CODEC(yorv::YorvMigrationOutcome)
YORV_RECORD_CODEC(yorv::YorvMigrationStep)
YORV_RECORD_CODEC(yorv::YorvOnboardingApproveResponse)
YORV_RECORD_CODEC(yorv::YorvPGStartFailure)
YORV_RECORD_CODEC(yorv::YorvPostgresConnection)
YORV_RECORD_CODEC(yorv::YorvPreUpdateCopy)
YORV_RECORD_CODEC(yorv::YorvProviderStatus)
YORV_RECORD_CODEC(yorv::YorvProviderValidation)
YORV_RECORD_CODEC(yorv::YorvRequest)
YORV_RECORD_CODEC(yorv::YorvResponse)
YORV_RECORD_CODEC(yorv::YorvRestoredLibrary)
YORV_RECORD_CODEC(yorv::YorvService)
YORV_RECORD_CODEC(yorv::YorvSizeFact)
YORV_RECORD_CODEC(yorv::YorvSourceError)
YORV_RECORD_CODEC(yorv::YorvSourceProject)
YORV_RECORD_CODEC(yorv::YorvSourceRoot)
YORV_RECORD_CODEC(yorv::YorvSourcesDocument)
YORV_RECORD_CODEC(yorv::YorvSourcesReport)
YORV_RECORD_CODEC(yorv::YorvStamp)
YORV_RECORD_CODEC(yorv::YorvStatus)
YORV_RECORD_CODEC(yorv::YorvUpdateHold)
YORV_RECORD_CODEC(yorv::YorvUpgradePlan)
